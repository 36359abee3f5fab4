// The node's own address by STUN in a tailnet of lab relays on loopback:
// relays known only by host name are asked too, two regions that see the
// same address tell the control server our NAT does not map per
// destination, and periodic measurements stop while no traffic flows.
#include "node_tailnet_fixture.h"

namespace kiv::mesh {
namespace {

using StunE2E = TailnetE2E;

TEST_F(StunE2E, RelaysKnownByHostNameAreAskedAndTwoRegionsAgreeOnOurAddress) {
  Start({{1, 0ms}, {2, 0ms}});
  DerpMap m = Map();
  for (auto& [id, r] : m.regions) {
    for (auto& n : r.nodes) n.ipv4.clear();  // "localhost" only: STUN must resolve it
  }
  control_->SetDerpMap(m);
  auto o = Options("client", 1);
  o.direct.local_addresses = {"192.0.2.1"};  // so a 127.0.0.1 endpoint can only come from STUN
  MeshNode* n = Join(o);
  ASSERT_TRUE(n);
  auto stun_endpoint = [&] {
    for (const auto& e : n->ReportedEndpoints()) {
      if (e.rfind("127.0.0.1:", 0) == 0) return e;
    }
    return std::string();
  };
  EXPECT_TRUE(Eventually([&] { return !stun_endpoint().empty(); }))
      << ::testing::PrintToString(n->ReportedEndpoints());
  EXPECT_TRUE(Eventually([&] { return n->ReportedMappingVariesByDestIP() == std::optional<bool>(false); }));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& node : control_->Nodes()) {
      if (node.name == "client") return node.mapping_varies_by_dest_ip == std::optional<bool>(false);
    }
    return false;
  })) << "the control server never heard that our mapping is the same for every destination";
  EXPECT_GE(relays_[1]->Stats().stun_requests, 1u);
  EXPECT_GE(relays_[2]->Stats().stun_requests, 1u);
}

TEST_F(StunE2E, PeriodicMeasurementsPauseWhileIdleAndResumeWithTraffic) {
  Start({{1, 0ms}});
  std::string cam = AddCamera("camera", 1);
  auto o = Options("client", 1);
  o.regions.remeasure_min = 100ms;
  o.regions.remeasure_max = 150ms;
  o.regions.session_active_timeout = 500ms;
  o.regions.probe_https = false;
  o.direct.enabled = false;  // only the periodic measurements send STUN
  MeshNode* n = Join(o);
  ASSERT_TRUE(n);
  auto stun = [&] { return relays_[1]->Stats().stun_requests; };

  // Active: measured every 100-150 ms.
  const auto active_until = Clock::now() + 1s;
  const uint64_t at_start = stun();
  while (Clock::now() < active_until) {
    ASSERT_FALSE(Echo(n, cam));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(stun() - at_start, 3u) << "no periodic measurement while traffic flows";

  // Idle for longer than the session timeout: no STUN at all.
  std::this_thread::sleep_for(1200ms);
  const uint64_t idle_start = stun();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stun(), idle_start) << "still measuring while idle";

  // Traffic again: measurements resume at once.
  ASSERT_FALSE(Echo(n, cam));
  EXPECT_TRUE(Eventually([&] { return stun() > idle_start; }, 3s)) << "measurements did not resume";
}

}  // namespace
}  // namespace kiv::mesh
