// The mesh node in a tailnet of several relay regions, all in this process:
// lab relays with emulated distance (one may refuse connections), the lab's
// control server, camera nodes placed in chosen regions that echo what they
// are sent, and the node under test dialling them.
#include "node_tailnet_fixture.h"

namespace kiv::mesh {
namespace {

using RegionsE2E = TailnetE2E;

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
  embedded_relays_.push_back(std::move(*embedded));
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
