// Two nodes on loopback find a direct UDP path with disco, carry TCP over it,
// fall back to DERP when UDP between them is dropped and upgrade again when
// it returns, all without ending the TCP connection.
#include <atomic>

#include "node_tailnet_fixture.h"

namespace kiv::mesh {
namespace {

class DirectE2E : public TailnetE2E {
 protected:
  // Stock timings divided by ten, so a fall back takes under a second.
  MeshNodeOptions DirectOptions(const std::string& name) {
    MeshNodeOptions o = Options(name, 1);
    o.direct.local_addresses = {"127.0.0.1"};
    auto& t = o.direct.timings;
    t.ping_interval = 500ms;
    t.ping_timeout = 500ms;
    t.heartbeat_interval = 300ms;
    t.trust_duration = 650ms;
    t.session_active_timeout = 4500ms;
    t.upgrade_interval = 6s;
    return o;
  }
  crypto::PublicKey KeyOf(MeshNode* from, const std::string& ip) {
    auto map = from->CurrentNetMap();
    if (!map) return {};
    for (const auto& p : map->peers) {
      for (const auto& a : p.addresses) {
        if (a.rfind(ip + "/", 0) == 0) return p.node_key;
      }
    }
    return {};
  }
  std::vector<std::string> ControlEndpointsOf(const std::string& hostname) {
    for (const auto& n : control_->Nodes()) {
      if (n.name == hostname) return n.endpoints;
    }
    return {};
  }
};

// Echoes small messages over one connection until stopped, counting round trips.
struct Chatter {
  std::unique_ptr<Conn> conn;
  std::atomic<int> round_trips{0};
  std::atomic<bool> stop{false};
  std::string failure;
  std::thread thread;

  void Run() {
    thread = std::thread([this] {
      for (int i = 0; !stop; ++i) {
        const std::string msg = "frame " + std::to_string(i);
        if (auto w = conn->Write(msg.data(), msg.size()); !w) {
          failure = w.error().message();
          return;
        }
        std::string got(msg.size(), '\0');
        conn->SetReadDeadline(Clock::now() + 10s);
        if (Error e = ReadFull(*conn, got.data(), got.size())) {
          failure = e.message();
          return;
        }
        if (got != msg) {
          failure = "echo differs: " + got;
          return;
        }
        ++round_trips;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // Round trips keep coming for a while.
  bool Flowing() {
    int before = round_trips;
    std::this_thread::sleep_for(200ms);
    return round_trips > before + 3;
  }
  ~Chatter() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_F(DirectE2E, FindsDirectPathFallsBackToDerpAndUpgradesAgainUnderOneTcpConnection) {
  Start({{1}});
  auto cam = std::make_unique<EchoNode>();
  cam->node = std::make_unique<MeshNode>(DirectOptions("camera"));
  auto st = cam->node->Up(Scope::Background().WithTimeout(20s));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto l = cam->node->Listen(kEchoPort);
  ASSERT_TRUE(l.ok());
  cam->listener = std::move(*l);
  EchoNode* raw = cam.get();
  cam->acceptor = std::thread([raw] { raw->Serve(); });
  MeshNode* camera = cam->node.get();
  cameras_.push_back(std::move(cam));
  const std::string cam_ip = st->addresses.at(0);

  MeshNode* client = Join(DirectOptions("client"));
  ASSERT_TRUE(client);
  // Each node tells the control server where it listens.
  ASSERT_TRUE(Eventually([&] { return !ControlEndpointsOf("camera").empty() && !ControlEndpointsOf("client").empty(); }));
  EXPECT_EQ(ControlEndpointsOf("camera"), camera->ReportedEndpoints());
  ASSERT_TRUE(Eventually([&] { return !KeyOf(client, cam_ip).IsZero(); }));
  const crypto::PublicKey cam_key = KeyOf(client, cam_ip);
  ASSERT_TRUE(Eventually([&] {
    auto m = client->CurrentNetMap();
    return m && !m->peers.empty() && !m->peers.front().endpoints.empty();
  }));

  auto c = client->Dial(Scope::Background().WithTimeout(10s), "tcp", cam_ip + ":" + std::to_string(kEchoPort));
  ASSERT_TRUE(c.ok()) << c.error().message();
  Chatter chat;
  chat.conn = std::move(*c);
  chat.Run();

  ASSERT_TRUE(Eventually([&] { return client->DirectPathTo(cam_key).has_value(); }, 5s)) << "no direct path";
  const std::string direct = *client->DirectPathTo(cam_key);
  EXPECT_EQ(direct, camera->ReportedEndpoints().at(0));
  EXPECT_TRUE(chat.Flowing()) << chat.failure;

  // UDP between the two is dropped both ways: packets go over DERP again.
  std::vector<std::string> both = {direct, client->ReportedEndpoints().at(0)};
  client->BlockUdpForTest(both);
  camera->BlockUdpForTest(both);
  ASSERT_TRUE(Eventually([&] { return !client->DirectPathTo(cam_key).has_value(); }, 5s)) << "stayed direct";
  EXPECT_TRUE(Eventually([&] { return chat.Flowing(); }, 5s)) << "no traffic over DERP: " << chat.failure;

  // UDP is back: the path upgrades again (the next full ping finds it).
  client->BlockUdpForTest({});
  camera->BlockUdpForTest({});
  ASSERT_TRUE(Eventually([&] { return client->DirectPathTo(cam_key).has_value(); }, 10s)) << "no upgrade";
  EXPECT_TRUE(chat.Flowing()) << chat.failure;
  chat.stop = true;
  chat.thread.join();
  EXPECT_EQ(chat.failure, "");
  EXPECT_GT(chat.round_trips, 20);
}

TEST_F(DirectE2E, PeerWithoutDiscoIsReachedOverDerp) {
  Start({{1}});
  auto o = DirectOptions("camera");
  o.direct.enabled = false;
  auto cam = std::make_unique<EchoNode>();
  cam->node = std::make_unique<MeshNode>(std::move(o));
  auto st = cam->node->Up(Scope::Background().WithTimeout(20s));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto l = cam->node->Listen(kEchoPort);
  ASSERT_TRUE(l.ok());
  cam->listener = std::move(*l);
  EchoNode* raw = cam.get();
  cam->acceptor = std::thread([raw] { raw->Serve(); });
  cameras_.push_back(std::move(cam));
  const std::string cam_ip = st->addresses.at(0);

  MeshNode* client = Join(DirectOptions("client"));
  ASSERT_TRUE(client);
  EXPECT_FALSE(Echo(client, cam_ip)) << "echo over DERP";
  EXPECT_FALSE(client->DirectPathTo(KeyOf(client, cam_ip)).has_value());
}

}  // namespace
}  // namespace kiv::mesh
