// The mesh node in a tailnet of several relay regions, all in this process:
// lab relays with emulated distance (one may refuse connections), the lab's
// control server, camera nodes placed in chosen regions that echo what they
// are sent, and the node under test dialling them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/conn.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"

namespace kiv::mesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kEchoPort = 7000;

struct RegionSpec {
  int id;
  std::chrono::milliseconds latency{0};
  bool refuse = false;
};

// A camera: a node that echoes every connection on kEchoPort.
struct EchoNode {
  std::unique_ptr<MeshNode> node;
  std::unique_ptr<netstack::TcpListener> listener;
  std::thread acceptor;
  Scope scope = Scope::Background().WithCancel();
  std::vector<std::thread> conns;

  void Serve() {
    for (;;) {
      auto c = listener->Accept(scope);
      if (!c) return;
      std::shared_ptr<Conn> conn(std::move(*c));
      conns.emplace_back([conn] {
        char buf[4096];
        for (;;) {
          auto n = conn->Read(buf, sizeof buf);
          if (!n || !conn->Write(buf, *n)) break;
        }
        (void)conn->Close();
      });
    }
  }
  void Stop() {
    scope.Cancel();
    if (listener) (void)listener->Close();
    if (acceptor.joinable()) acceptor.join();
    if (node) (void)node->Close();
    for (auto& t : conns) t.join();
    conns.clear();
  }
  ~EchoNode() { Stop(); }
};

class RegionsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kivlab::LabCa::Create();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = new kivlab::LabCa(std::move(*ca));
    auto cert = ca_->IssueLocalhostCert();
    ASSERT_TRUE(cert.ok());
    cert_ = new kivlab::CertAndKey(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kiv-regions-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ca_file_ = root_ + "/ca.pem";
    ASSERT_FALSE(ca_->WriteCertFile(ca_file_));
  }
  void TearDown() override {
    for (auto& n : nodes_) (void)n->Close();
    cameras_.clear();
    nodes_.clear();
    if (control_) control_->Stop();
    for (auto& [id, r] : relays_) r->Close();
    fs::remove_all(root_);
  }

  void AddRelay(const RegionSpec& spec) {
    kivlab::DerpServerConfig dc;
    dc.cert_pem = cert_->cert_pem;
    dc.key_pem = cert_->key_pem;
    dc.added_latency = spec.latency;
    dc.refuse = spec.refuse;
    dc.stun = true;
    auto s = kivlab::DerpServer::Start(dc);
    ASSERT_TRUE(s.ok()) << s.error().message();
    relays_[spec.id] = std::move(*s);
  }
  DerpMap Map() const {
    DerpMap m;
    for (const auto& [id, r] : relays_) m.regions[id] = r->Region(id);
    return m;
  }
  void Start(const std::vector<RegionSpec>& regions, kivlab::ControlServerConfig cc = {}) {
    for (const auto& r : regions) AddRelay(r);
    cc.derp_map = Map();
    auto c = kivlab::ControlServer::Start(std::move(cc));
    ASSERT_TRUE(c.ok()) << c.error().message();
    control_ = std::move(*c);
    kivlab::PreAuthKeyOptions ko;
    ko.reusable = true;
    key_ = control_->CreatePreAuthKey(ko);
  }

  MeshNodeOptions Options(const std::string& name, int fixed_home = 0) {
    MeshNodeOptions o;
    o.node.hostname = name;
    o.node.control_url = control_->URL();
    o.node.auth_key = key_;
    o.node.state_dir = root_ + "/" + name;
    o.ca_file = ca_file_;
    o.regions.fixed_home = fixed_home;
    o.regions.idle_timeout = idle_;
    return o;
  }

  // Joins a camera that echoes on kEchoPort; returns its tailnet IPv4 address.
  std::string AddCamera(const std::string& name, int home) {
    auto cam = std::make_unique<EchoNode>();
    cam->node = std::make_unique<MeshNode>(Options(name, home));
    auto st = cam->node->Up(Scope::Background().WithTimeout(20s));
    EXPECT_TRUE(st.ok()) << st.error().message();
    if (!st.ok()) return "";
    auto l = cam->node->Listen(kEchoPort);
    EXPECT_TRUE(l.ok());
    cam->listener = std::move(*l);
    EchoNode* raw = cam.get();
    cam->acceptor = std::thread([raw] { raw->Serve(); });
    cameras_.push_back(std::move(cam));
    return st->addresses.at(0);
  }

  MeshNode* Join(MeshNodeOptions o) {
    nodes_.push_back(std::make_unique<MeshNode>(std::move(o)));
    auto st = nodes_.back()->Up(Scope::Background().WithTimeout(20s));
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? nodes_.back().get() : nullptr;
  }

  // Dials ip:kEchoPort and checks that a message comes back.
  Error Echo(MeshNode* n, const std::string& ip, Clock::duration within = 10s) {
    auto c = n->Dial(Scope::Background().WithTimeout(within), "tcp", ip + ":" + std::to_string(kEchoPort));
    if (!c) return c.error();
    const std::string msg = "hello across regions";
    if (auto w = (*c)->Write(msg.data(), msg.size()); !w) return w.error();
    std::string got(msg.size(), '\0');
    (*c)->SetReadDeadline(Clock::now() + 10s);
    if (Error e = ReadFull(**c, got.data(), got.size())) return e;
    (void)(*c)->Close();
    return got == msg ? Error() : Error::New("echo differs: " + got);
  }

  int ControlHomeOf(const std::string& hostname) {
    for (const auto& n : control_->Nodes()) {
      if (n.name == hostname) return n.home_derp;
    }
    return -1;
  }

  template <class F>
  bool Eventually(F f, Clock::duration timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  static kivlab::LabCa* ca_;
  static kivlab::CertAndKey* cert_;
  std::string root_, ca_file_, key_;
  std::chrono::milliseconds idle_{60000};
  std::map<int, std::unique_ptr<kivlab::DerpServer>> relays_;
  std::unique_ptr<kivlab::ControlServer> control_;
  std::vector<std::unique_ptr<EchoNode>> cameras_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

kivlab::LabCa* RegionsE2E::ca_ = nullptr;
kivlab::CertAndKey* RegionsE2E::cert_ = nullptr;

TEST_F(RegionsE2E, HomeIsTheFastestRegionThatAnswersAndControlIsTold) {
  Start({{1, 0ms, true}, {2, 120ms}, {3, 5ms}});
  auto o = Options("client");
  o.regions.probe_budget = 800ms;  // room for the slow relay on a loaded machine
  MeshNode* n = Join(o);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->HomeRegion(), 3);
  auto report = n->LastRegionReport();
  EXPECT_FALSE(report.latency.count(1)) << "a refusing region has no latency";
  EXPECT_TRUE(report.latency.count(2));
  EXPECT_TRUE(report.latency.count(3));
  ASSERT_TRUE(report.global_v4.has_value());
  EXPECT_EQ(report.global_v4->rfind("127.0.0.1:", 0), 0u) << *report.global_v4;
  EXPECT_TRUE(Eventually([&] { return ControlHomeOf("client") == 3; }));
}

TEST_F(RegionsE2E, JoinsThroughAnotherRegionWhenTheFirstRefusesAndProbesAreBlocked) {
  Start({{1, 0ms, true}, {2, 0ms}});
  auto o = Options("client");
  o.regions.probe_stun = false;  // as on a network that blocks both probes
  o.regions.probe_https = false;
  MeshNode* n = Join(o);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->HomeRegion(), 2);
}

TEST_F(RegionsE2E, CameraHomedInAnotherRegionIsReached) {
  Start({{1, 0ms}, {2, 20ms}});
  std::string cam = AddCamera("camera-1", 2);
  MeshNode* n = Join(Options("client", 1));
  ASSERT_TRUE(n);
  EXPECT_FALSE(Echo(n, cam)) << Echo(n, cam).message();
}

TEST_F(RegionsE2E, OfflineByTheControlServersClockButUpIsReached) {
  kivlab::ControlServerConfig cc;
  cc.online_window = 1ms;  // "seen within the window", as Headscale 0.22 decides
  Start({{1, 0ms}}, cc);
  std::string cam = AddCamera("camera-1", 1);
  std::this_thread::sleep_for(20ms);
  MeshNode* n = Join(Options("client"));
  ASSERT_TRUE(n);
  auto map = n->CurrentNetMap();
  ASSERT_TRUE(map && map->peers.size() == 1);
  ASSERT_TRUE(map->peers[0].online.has_value());
  EXPECT_FALSE(*map->peers[0].online);
  EXPECT_FALSE(Echo(n, cam)) << Echo(n, cam).message();
}

TEST_F(RegionsE2E, FirstDialWhileTheCameraHasNotHeardOfUsYetSucceeds) {
  kivlab::ControlServerConfig cc;
  // Peers learn of the new node 6 s late: past the first two handshake
  // tries at the protocol's pace, well within the dial's 10 s.
  cc.peer_update_delay = 6s;
  Start({{1, 0ms}}, cc);
  std::string cam = AddCamera("camera-1", 1);
  MeshNode* n = Join(Options("client"));
  ASSERT_TRUE(n);
  EXPECT_FALSE(Echo(n, cam, 10s)) << "dial right after Up";
}

TEST_F(RegionsE2E, EmbeddedRegionOnTheControlServersListenerIsUsed) {
  // Headscale's default: its own region 999 at /derp on its HTTPS listener,
  // beside a public region that this network blocks.
  kivlab::DerpServerConfig ec;
  ec.cert_pem = cert_->cert_pem;
  ec.key_pem = cert_->key_pem;
  ec.stun = true;
  auto embedded = kivlab::DerpServer::Start(ec);
  ASSERT_TRUE(embedded.ok());
  kivlab::DerpServer* raw = embedded->get();
  kivlab::ControlServerConfig cc;
  cc.tls_cert_pem = cert_->cert_pem;
  cc.tls_key_pem = cert_->key_pem;
  cc.derp_handler = [raw](Conn& conn, std::string already_read) { raw->ServeConn(conn, std::move(already_read)); };
  Start({{1, 0ms, true}}, cc);
  const std::string url = control_->URL();
  DerpMap m = Map();
  DerpRegion r999 = raw->Region(999);
  r999.nodes[0].derp_port = std::atoi(url.c_str() + url.rfind(':') + 1);
  m.regions[999] = r999;
  control_->SetDerpMap(m);
  std::string cam = AddCamera("camera-1", 999);
  MeshNode* n = Join(Options("client"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->HomeRegion(), 999);
  EXPECT_FALSE(Echo(n, cam)) << Echo(n, cam).message();
  for (auto& c : cameras_) c->Stop();
  for (auto& node : nodes_) (void)node->Close();
  raw->Close();
}

TEST_F(RegionsE2E, RegionAddedAtRunTimeIsUsedWithoutRestarting) {
  Start({{1, 0ms}, {2, 0ms}});
  MeshNode* n = Join(Options("client", 1));
  ASSERT_TRUE(n);
  AddRelay({4, 0ms});
  control_->SetDerpMap(Map());
  ASSERT_TRUE(Eventually([&] {
    auto m = n->CurrentNetMap();
    return m && m->derp_map.Find(4);
  }));
  std::string cam = AddCamera("camera-4", 4);  // placed in the new region
  EXPECT_FALSE(Echo(n, cam)) << Echo(n, cam).message();

  // A region taken out of the map is left, and a home that goes is replaced.
  relays_.erase(1);
  control_->SetDerpMap(Map());
  EXPECT_TRUE(Eventually([&] { return n->HomeRegion() != 1 && n->HomeRegion() != 0; }));
  EXPECT_TRUE(Eventually([&] { return ControlHomeOf("client") == n->HomeRegion(); }));
}

TEST_F(RegionsE2E, DialAfterThePeersReturnPathWentIdleStillWorks) {
  idle_ = 300ms;  // the stock minute, shortened
  Start({{1, 0ms}, {2, 0ms}});
  std::string cam = AddCamera("camera-2", 2);
  MeshNode* n = Join(Options("client", 1));
  ASSERT_TRUE(n);
  // The camera answers through our home region, a region it is not homed
  // in, and closes that connection once it has been idle; the next dial
  // must not follow it there. (Both ends run this node, so the test holds
  // the whole path; the device tests show the fault on its own.)
  ASSERT_FALSE(Echo(n, cam));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(Echo(n, cam)) << Echo(n, cam).message();
}

TEST_F(RegionsE2E, HomeMovesOnlyOnAClearGain) {
  Start({{1, 100ms}, {2, 0ms}});
  auto o = Options("client");
  o.regions.probe_budget = 800ms;  // room for the slow relay below on a loaded machine
  MeshNode* n = Join(o);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->HomeRegion(), 2);
  // Home gets slower than region 1, but not by a third: not worth a move.
  relays_[2]->SetAddedLatency(120ms);
  n->RemeasureNow();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(n->HomeRegion(), 2);
  // Much slower: home moves and the control server hears of it.
  relays_[2]->SetAddedLatency(400ms);
  n->RemeasureNow();
  EXPECT_TRUE(Eventually([&] { return n->HomeRegion() == 1; }));
  EXPECT_TRUE(Eventually([&] { return ControlHomeOf("client") == 1; }));
}

}  // namespace
}  // namespace kiv::mesh
