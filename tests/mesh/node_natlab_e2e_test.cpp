// Two nodes behind NAT routers in the NAT lab: the control server and relay
// live in the internet namespace, the client and the camera each behind its
// router. The servers and each node are started from a thread inside their
// namespace, so every socket they (and the threads they start) open is there.
// Endpoint-independent NATs give a direct path; endpoint-dependent mapping
// or blocked UDP keep the stream on DERP, and it works.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "node_tailnet_fixture.h"
#include "support/nat_lab.h"

namespace kiv::mesh {
namespace {

using test::NatKind;
using test::NatLab;

// Runs fn on a thread that has entered namespace ns.
template <class F>
void InNamespace(const std::string& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

class NatLabE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) (void)n->Close();
    camera_.reset();
    nodes_.clear();
    if (control_) control_->Stop();
    if (relay_) relay_->Close();
    if (second_relay_) second_relay_->Close();
    lab_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // second_region: a second relay, with STUN, at kSecondServerIp in the
  // internet; the nodes stay homed in the first.
  void Start(NatKind client_nat, NatKind camera_nat, bool second_region = false) {
    std::string why;
    lab_ = NatLab::Create(client_nat, camera_nat, &why);
    if (!lab_) GTEST_SKIP() << "NAT lab not available: " << why;
    if (second_region) {
      auto r = lab_->Exec(lab_->internet_ns(), {"ip", "addr", "add", std::string(kSecondServerIp) + "/32", "dev", "lo"});
      ASSERT_EQ(r.status, 0) << r.err;
      fixed_home_ = 1;
    }
    char tmpl[] = "/tmp/kiv-natlab-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto ca = kivlab::LabCa::Create();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    auto cert = ca->IssueServerCert({NatLab::kServerIp, kSecondServerIp});
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    ca_file_ = root_ + "/ca.pem";
    ASSERT_FALSE(ca->WriteCertFile(ca_file_));
    InNamespace(lab_->internet_ns(), [&] {
      kivlab::DerpServerConfig dc;
      dc.listen_host = NatLab::kServerIp;
      dc.cert_pem = cert->cert_pem;
      dc.key_pem = cert->key_pem;
      dc.stun = true;
      auto s = kivlab::DerpServer::Start(dc);
      ASSERT_TRUE(s.ok()) << s.error().message();
      relay_ = std::move(*s);
      kivlab::ControlServerConfig cc;
      cc.listen = std::string(NatLab::kServerIp) + ":0";
      cc.derp_map.regions[1] = relay_->Region(1);
      for (auto& n : cc.derp_map.regions[1].nodes) {
        n.host_name = NatLab::kServerIp;
        n.ipv4 = NatLab::kServerIp;
      }
      if (second_region) {
        dc.listen_host = kSecondServerIp;
        auto s2 = kivlab::DerpServer::Start(dc);
        ASSERT_TRUE(s2.ok()) << s2.error().message();
        second_relay_ = std::move(*s2);
        cc.derp_map.regions[2] = second_relay_->Region(2);
        for (auto& n : cc.derp_map.regions[2].nodes) {
          n.host_name = kSecondServerIp;
          n.ipv4 = kSecondServerIp;
        }
      }
      auto c = kivlab::ControlServer::Start(std::move(cc));
      ASSERT_TRUE(c.ok()) << c.error().message();
      control_ = std::move(*c);
    });
    ASSERT_TRUE(control_);
    kivlab::PreAuthKeyOptions ko;
    ko.reusable = true;
    key_ = control_->CreatePreAuthKey(ko);
  }

  MeshNodeOptions Options(const std::string& name) {
    MeshNodeOptions o;
    o.node.hostname = name;
    o.node.control_url = control_->URL();
    o.node.auth_key = key_;
    o.node.state_dir = root_ + "/" + name;
    o.ca_file = ca_file_;
    o.regions.probe_budget = 500ms;
    o.regions.fixed_home = fixed_home_;
    if (remeasure_) o.regions.remeasure_min = o.regions.remeasure_max = *remeasure_;
    if (auto p = fixed_port_.find(name); p != fixed_port_.end()) o.direct.port = p->second;
    return o;  // endpoints: the namespace's own interface address and STUN's view
  }

  // Starts the camera behind its router and the client behind its own, and
  // waits until each has reported its endpoints: two (LAN and STUN) where UDP
  // crosses its router, one where it does not.
  void Join(size_t client_endpoints = 2, size_t camera_endpoints = 2) {
    InNamespace(lab_->camera_ns(), [&] {
      camera_ = std::make_unique<EchoNode>();
      camera_->node = std::make_unique<MeshNode>(Options("camera"));
      auto st = camera_->node->Up(Scope::Background().WithTimeout(20s));
      ASSERT_TRUE(st.ok()) << st.error().message();
      camera_ip_ = st->addresses.at(0);
      auto l = camera_->node->Listen(kEchoPort);
      ASSERT_TRUE(l.ok());
      camera_->listener = std::move(*l);
    });
    ASSERT_TRUE(camera_ && camera_->listener);
    EchoNode* raw = camera_.get();
    camera_->acceptor = std::thread([raw] { raw->Serve(); });
    InNamespace(lab_->client_ns(), [&] {
      nodes_.push_back(std::make_unique<MeshNode>(Options("client")));
      auto st = nodes_.back()->Up(Scope::Background().WithTimeout(20s));
      ASSERT_TRUE(st.ok()) << st.error().message();
      client_ = nodes_.back().get();
    });
    ASSERT_TRUE(client_);
    // Both know each other's endpoints before the first packet.
    ASSERT_TRUE(Eventually([&] {
      auto m = client_->CurrentNetMap();
      return m && m->peers.size() == 1 && m->peers[0].endpoints.size() >= camera_endpoints &&
             client_->ReportedEndpoints().size() >= client_endpoints;
    })) << "endpoints never reached the peer";
    camera_key_ = client_->CurrentNetMap()->peers[0].node_key;
  }

  std::unique_ptr<Conn> Dial() {
    auto c = client_->Dial(Scope::Background().WithTimeout(10s), "tcp", camera_ip_ + ":" + std::to_string(kEchoPort));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The read waits out a path switch: trust lapses after 6.5 s, and TCP then
  // waits for its next retransmission.
  static Error EchoOn(Conn& c, const std::string& msg) {
    if (auto w = c.Write(msg.data(), msg.size()); !w) return w.error();
    std::string got(msg.size(), '\0');
    c.SetReadDeadline(Clock::now() + 30s);
    if (Error e = ReadFull(c, got.data(), got.size())) return e;
    return got == msg ? Error() : Error::New("echo differs");
  }

  template <class F>
  bool Eventually(F f, Clock::duration timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  static constexpr const char* kSecondServerIp = "198.18.0.2";
  std::optional<std::chrono::milliseconds> remeasure_;  // the nodes' region measurement interval
  int fixed_home_ = 0;
  std::unique_ptr<kivlab::DerpServer> second_relay_;
  std::map<std::string, uint16_t> fixed_port_;  // by node name; absent: the kernel picks
  std::unique_ptr<NatLab> lab_;
  std::string root_, ca_file_, key_, camera_ip_;
  std::unique_ptr<kivlab::DerpServer> relay_;
  std::unique_ptr<kivlab::ControlServer> control_;
  std::unique_ptr<EchoNode> camera_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
  MeshNode* client_ = nullptr;
  crypto::PublicKey camera_key_;
};

TEST_F(NatLabE2E, EndpointIndependentNatsGoDirectAndFallBackWhenUdpIsCut) {
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  Join();
  const auto first_packet = Clock::now();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(EchoOn(*c, "first frame"));
  ASSERT_TRUE(Eventually([&] { return client_->DirectPathTo(camera_key_).has_value(); }, 10s)) << "no direct path";
  const auto took = Clock::now() - first_packet;
  std::printf("direct path after %.0f ms, to %s\n", std::chrono::duration<double, std::milli>(took).count(),
              client_->DirectPathTo(camera_key_)->c_str());
  RecordProperty("direct_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The camera's router maps it to its WAN address: the path crossed both NATs.
  EXPECT_EQ(client_->DirectPathTo(camera_key_)->rfind(NatLab::kCameraRouterWanIp, 0), 0u);
  ASSERT_FALSE(EchoOn(*c, "direct frame"));

  // UDP cut at the client's router mid-stream: back to DERP, same connection.
  // Frames keep going; TCP retransmits what the dead path swallowed.
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::string failure;
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      if (Error e = EchoOn(*c, "frame " + std::to_string(i))) {
        failure = e.message();
        return;
      }
      ++frames;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string why;
  ASSERT_TRUE(lab_->SetNat(NatLab::Side::kClient, NatKind::kUdpBlocked, &why)) << why;
  const auto cut = Clock::now();
  EXPECT_TRUE(Eventually([&] { return !client_->DirectPathTo(camera_key_).has_value(); }, 10s))
      << "still direct 10 s after UDP was cut";
  std::printf("fell back to DERP %.0f ms after UDP was cut\n",
              std::chrono::duration<double, std::milli>(Clock::now() - cut).count());
  int before = frames;
  EXPECT_TRUE(Eventually([&] { return frames > before + 5; }, 10s)) << "no frames over DERP: " << failure;

  // UDP back: discovery finds the path again.
  ASSERT_TRUE(lab_->SetNat(NatLab::Side::kClient, NatKind::kEndpointIndependent, &why)) << why;
  const auto restored = Clock::now();
  EXPECT_TRUE(Eventually([&] { return client_->DirectPathTo(camera_key_).has_value(); }, 30s)) << "no upgrade";
  std::printf("direct again %.0f ms after UDP was restored\n",
              std::chrono::duration<double, std::milli>(Clock::now() - restored).count());
  before = frames;
  EXPECT_TRUE(Eventually([&] { return frames > before + 5; }, 10s)) << failure;
  stop = true;
  sender.join();
  EXPECT_EQ(failure, "");
}

// A router that moves its flows to new public ports (a restart, a new port
// pool) cuts the direct path both ways: the camera's packets go to the old
// port, and the client's arrive from a new one the camera's router never
// answered. The client notices when the path stops answering, asks STUN
// again and tells the camera its new address, through the control server and
// in its CallMeMaybe, long before its next region measurement would.
TEST_F(NatLabE2E, NatMappingChangeReachesThePeerBeforeTheNextMeasurement) {
  remeasure_ = 120s;  // the periodic measurement cannot be what finds the new port
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  Join();
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(EchoOn(*c, "first frame"));
  ASSERT_TRUE(Eventually([&] { return client_->DirectPathTo(camera_key_).has_value(); }, 10s)) << "no direct path";
  const auto client_key = camera_->node->CurrentNetMap()->peers.at(0).node_key;
  const std::string wan = std::string(NatLab::kClientRouterWanIp) + ":";
  auto stun_endpoint = [&](const std::vector<std::string>& eps) {
    for (const auto& e : eps) {
      if (e.rfind(wan, 0) == 0) return e;
    }
    return std::string();
  };
  const std::string before = stun_endpoint(client_->ReportedEndpoints());
  ASSERT_NE(before, "");

  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::string failure;
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      if (Error e = EchoOn(*c, "frame " + std::to_string(i))) {
        failure = e.message();
        return;
      }
      ++frames;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string why;
  if (!lab_->RemapPorts(NatLab::Side::kClient, 20000, 29999, &why)) {
    stop = true;
    sender.join();
    FAIL() << why;
  }
  const auto changed = Clock::now();
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  std::string after;
  EXPECT_TRUE(Eventually(
      [&] {
        auto m = camera_->node->CurrentNetMap();
        after = m && !m->peers.empty() ? stun_endpoint(m->peers[0].endpoints) : "";
        return !after.empty() && after != before;
      },
      15s))
      << "the camera still has " << after << " for the client";
  std::printf("the camera learned the client's new address %s (was %s) %.0f ms after the NAT changed\n", after.c_str(),
              before.c_str(), ms_since(changed));
  // The client records the list once the control server has answered its update.
  EXPECT_TRUE(Eventually([&] { return stun_endpoint(client_->ReportedEndpoints()) == after; }, 10s))
      << "the client reports " << stun_endpoint(client_->ReportedEndpoints());
  EXPECT_TRUE(Eventually(
      [&] {
        auto there = camera_->node->DirectPathTo(client_key);
        return client_->DirectPathTo(camera_key_).has_value() && there && *there == after;
      },
      15s))
      << "no direct path both ways to the new address";
  std::printf("direct both ways again %.0f ms after the NAT changed\n", ms_since(changed));
  const int before_frames = frames;
  EXPECT_TRUE(Eventually([&] { return frames > before_frames + 5; }, 10s)) << failure;
  stop = true;
  sender.join();
  EXPECT_EQ(failure, "");
}

// Two regions see the client from one NAT: a router that maps per
// destination shows two different public ports, one that does not shows
// the same one. The control server hears which (NetInfo), and behind the
// former the client also offers its router's address with its fixed local
// port, in case that port is forwarded.
struct MappingCase {
  const char* name;
  NatKind client;
  bool varies;
};

class NatLabMapping : public NatLabE2E, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(NatLabMapping, ControlServerLearnsWhetherTheNatMapsPerDestination) {
  constexpr uint16_t kFixedPort = 41641;
  fixed_port_["client"] = kFixedPort;
  Start(GetParam().client, NatKind::kEndpointIndependent, /*second_region=*/true);
  if (IsSkipped()) return;
  Join();
  auto control_says = [&](const std::string& name) {
    for (const auto& n : control_->Nodes()) {
      if (n.name == name) return n.mapping_varies_by_dest_ip;
    }
    return std::optional<bool>();
  };
  EXPECT_TRUE(Eventually([&] { return client_->ReportedMappingVariesByDestIP() == GetParam().varies; }))
      << "client reports " << ::testing::PrintToString(client_->ReportedMappingVariesByDestIP());
  EXPECT_TRUE(Eventually([&] { return control_says("client") == GetParam().varies; }))
      << "control has " << ::testing::PrintToString(control_says("client"));
  EXPECT_TRUE(Eventually([&] { return control_says("camera") == false; }))
      << "control has " << ::testing::PrintToString(control_says("camera")) << " for the camera";
  // (Behind the other router the STUN port usually is the local one anyway:
  // masquerading keeps ports where it can.)
  if (GetParam().varies) {
    const std::string forwarded = std::string(NatLab::kClientRouterWanIp) + ":" + std::to_string(kFixedPort);
    EXPECT_TRUE(Eventually([&] {
      const auto eps = client_->ReportedEndpoints();
      return std::count(eps.begin(), eps.end(), forwarded) == 1;
    })) << ::testing::PrintToString(client_->ReportedEndpoints());
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, NatLabMapping,
                         ::testing::Values(MappingCase{"EndpointIndependent", NatKind::kEndpointIndependent, false},
                                           MappingCase{"EndpointDependent", NatKind::kEndpointDependent, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StaysOnDerpCase {
  const char* name;
  NatKind client, camera;
};

class NatLabStaysOnDerp : public NatLabE2E, public ::testing::WithParamInterface<StaysOnDerpCase> {};

TEST_P(NatLabStaysOnDerp, StreamWorksWithoutDirectPath) {
  Start(GetParam().client, GetParam().camera);
  if (IsSkipped()) return;
  Join(GetParam().client == NatKind::kUdpBlocked ? 1 : 2, GetParam().camera == NatKind::kUdpBlocked ? 1 : 2);
  auto c = Dial();
  ASSERT_TRUE(c);
  // Several heartbeats' worth of pings and CallMeMaybes find nothing.
  const auto end = Clock::now() + 3s;
  for (int i = 0; Clock::now() < end; ++i) {
    ASSERT_FALSE(EchoOn(*c, "frame " + std::to_string(i)));
    EXPECT_FALSE(client_->DirectPathTo(camera_key_).has_value());
    std::this_thread::sleep_for(50ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, NatLabStaysOnDerp,
                         ::testing::Values(StaysOnDerpCase{"EndpointDependent", NatKind::kEndpointDependent,
                                                           NatKind::kEndpointDependent},
                                           StaysOnDerpCase{"UdpBlocked", NatKind::kUdpBlocked,
                                                           NatKind::kEndpointIndependent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::mesh
