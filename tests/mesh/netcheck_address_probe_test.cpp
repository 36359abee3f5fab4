// Where STUN for our own address goes (per region and family, literals,
// host names, disabled nodes), when each try goes out, and what a round
// concludes about our NAT.
#include "mesh/netcheck/address_probe.h"

#include <gtest/gtest.h>

namespace kiv::mesh::netcheck {
namespace {

using namespace std::chrono_literals;
using Clock = AddressProbe::Clock;

// Dereferences the parse result unchecked, so text must be a valid "ip:port", with IPv6 in
// brackets.
disco::AddrPort Ap(const char* text) { return *disco::AddrPort::Parse(text); }

// For v4 and v6, an empty string means the host name is resolved for that family and "none" turns
// the family off. A stun_port of 0 gives 3478, and a negative one disables STUN.
DerpNode Node(const char* name, int region, const char* host, const char* v4, const char* v6, int stun_port = 0) {
  DerpNode n;
  n.name = name;
  n.region_id = region;
  n.host_name = host;
  n.ipv4 = v4;
  n.ipv6 = v6;
  n.stun_port = stun_port;
  return n;
}

// "relay.example" resolves to one address per family; nothing else resolves.
std::string FakeResolve(const std::string& host, Family family) {
  // An empty string is how a resolver reports that there is no address.
  if (host != "relay.example") return "";
  return family == Family::kV4 ? "192.0.2.10" : "2001:db8::10";
}

// Each case plans a map holding just region 1 with one node. A family without a usable target
// yields no ProbeSet at all, rather than one with an empty list, so an unusable node expects {}.
TEST(AddressPlanTest, TargetsFollowTheNodeFields) {
  struct Case {
    const char* name;
    DerpNode node;
    bool have_v6;
    std::vector<ProbeSet> want;
  };
  const std::vector<Case> cases = {
      {"v4 literal, default port", Node("1a", 1, "relay.example", "192.0.2.1", "none"), true,
       {{1, Family::kV4, {Ap("192.0.2.1:3478")}}}},
      {"host name only: both families resolved", Node("1a", 1, "relay.example", "", ""), true,
       {{1, Family::kV4, {Ap("192.0.2.10:3478")}}, {1, Family::kV6, {Ap("[2001:db8::10]:3478")}}}},
      {"no IPv6 here: no v6 set", Node("1a", 1, "relay.example", "", ""), false,
       {{1, Family::kV4, {Ap("192.0.2.10:3478")}}}},
      {"v6 literal, v4 none", Node("1a", 1, "relay.example", "none", "2001:db8::1", 3479), true,
       {{1, Family::kV6, {Ap("[2001:db8::1]:3479")}}}},
      {"address of the wrong family counts as none", Node("1a", 1, "relay.example", "2001:db8::1", "192.0.2.1"), true,
       {}},
      {"name that does not resolve", Node("1a", 1, "nowhere.example", "", "none"), true, {}},
      {"STUN disabled by a negative port", Node("1a", 1, "relay.example", "192.0.2.1", "", -1), true, {}},
      {"port above 65535", Node("1a", 1, "relay.example", "192.0.2.1", "", 70000), true, {}},
  };
  for (const auto& c : cases) {
    DerpMap m;
    // The second flag is the one that takes a region out of measurement; the next test sets it for
    // region 3.
    m.regions[1] = {1, "r1", "r1", false, false, {c.node}};
    PlanOptions po;
    po.have_v6 = c.have_v6;
    po.resolve = FakeResolve;
    EXPECT_EQ(AddressPlan(m, {1}, po), c.want) << c.name;
  }
}

TEST(AddressPlanTest, RegionsInTheOrderGivenSkippingUnknownAndUnmeasured) {
  DerpMap m;
  m.regions[1] = {1, "r1", "r1", false, false,
                  {Node("1a", 1, "", "192.0.2.1", "none"), Node("1b", 1, "", "192.0.2.2", "none")}};
  m.regions[2] = {2, "r2", "r2", false, false, {Node("2a", 2, "", "198.51.100.1", "none")}};
  m.regions[3] = {3, "r3", "r3", false, true, {Node("3a", 3, "", "203.0.113.1", "none")}};  // NoMeasureNoHome
  PlanOptions po;
  po.resolve = FakeResolve;
  const std::vector<ProbeSet> want = {{2, Family::kV4, {Ap("198.51.100.1:3478")}},
                                      {1, Family::kV4, {Ap("192.0.2.1:3478"), Ap("192.0.2.2:3478")}}};
  // Of 2, 3, 7, 1, 2, region 3 is unmeasured, 7 is not in the map and the second 2 adds nothing,
  // which leaves 2 and then 1. Both nodes of region 1 share one set, in map order.
  EXPECT_EQ(AddressPlan(m, {2, 3, 7, 1, 2}, po), want);
}

class AddressProbeTest : public ::testing::Test {
 protected:
  // Time is passed into each call, so the tests step through whole rounds without sleeping.
  Clock::time_point t0_ = Clock::time_point() + 1h;
  AddressProbe probe_;

  // Drops the transaction ids, which differ per send, and keeps the order of the targets.
  static std::vector<std::string> Targets(const std::vector<AddressProbe::Send>& sends) {
    std::vector<std::string> out;
    for (const auto& s : sends) out.push_back(s.to.ToString());
    return out;
  }
};

// With two nodes in the set, tries 0, 1 and 2 go to the first, the second and the first again.
TEST_F(AddressProbeTest, TriesGoOutAtZeroHundredTwoHundredToTheNodesInTurn) {
  probe_.Start(t0_, {{1, Family::kV4, {Ap("192.0.2.1:3478"), Ap("192.0.2.2:3478")}}});
  EXPECT_EQ(Targets(probe_.Due(t0_)), std::vector<std::string>{"192.0.2.1:3478"});
  EXPECT_EQ(probe_.NextWakeup(t0_), t0_ + 100ms);
  EXPECT_TRUE(probe_.Due(t0_ + 99ms).empty());
  EXPECT_EQ(Targets(probe_.Due(t0_ + 100ms)), std::vector<std::string>{"192.0.2.2:3478"});
  // The third try was due at 200 ms; asking late still yields it, and just once.
  EXPECT_EQ(Targets(probe_.Due(t0_ + 250ms)), std::vector<std::string>{"192.0.2.1:3478"});
  EXPECT_TRUE(probe_.Due(t0_ + 1s).empty());  // three tries only
  // Nothing answered: the round waits for late answers, then ends.
  EXPECT_TRUE(probe_.Running(t0_ + 2900ms));
  // With no answer at all, the round ends 3 s after its start.
  EXPECT_FALSE(probe_.Running(t0_ + 3s));
  EXPECT_EQ(probe_.NextWakeup(t0_ + 3s), std::nullopt);
  EXPECT_FALSE(probe_.report().udp);
}

TEST_F(AddressProbeTest, FirstAnswerEndsItsSetOnlyAndUnknownTransactionsDoNotCount) {
  // Two sets with one node each, so the first Due returns one send per set, in set order: first[0]
  // is region 1 and first[1] is region 2.
  probe_.Start(t0_, {{1, Family::kV4, {Ap("192.0.2.1:3478")}}, {2, Family::kV4, {Ap("198.51.100.1:3478")}}});
  auto first = probe_.Due(t0_);
  ASSERT_EQ(first.size(), 2u);
  // A fresh id matches no send, so it is refused and region 1 stays open for the real answer.
  EXPECT_FALSE(probe_.OnAnswer(t0_ + 10ms, NewTxId(), Ap("203.0.113.7:4000")));
  EXPECT_TRUE(probe_.OnAnswer(t0_ + 20ms, first[0].tx, Ap("203.0.113.7:4000")));
  EXPECT_FALSE(probe_.OnAnswer(t0_ + 21ms, first[0].tx, Ap("203.0.113.7:4000")));  // answered once only
  // Region 1 is done; region 2 is tried again.
  EXPECT_EQ(Targets(probe_.Due(t0_ + 100ms)), std::vector<std::string>{"198.51.100.1:3478"});
  EXPECT_TRUE(probe_.Running(t0_ + 100ms));
  // Try 1 to region 2 is already out, yet the id of try 0 is still accepted: a new try does not
  // cancel the earlier ones.
  EXPECT_TRUE(probe_.OnAnswer(t0_ + 130ms, first[1].tx, Ap("203.0.113.7:4000")));  // a late answer to try 0
  EXPECT_FALSE(probe_.Running(t0_ + 130ms));  // every set answered
  EXPECT_TRUE(probe_.Due(t0_ + 200ms).empty());
  // Answers after the round are dropped.
  probe_.Start(t0_ + 1s, {{1, Family::kV4, {Ap("192.0.2.1:3478")}}});
  // Start opens a new round, and an id from the previous round is not accepted in it.
  EXPECT_FALSE(probe_.OnAnswer(t0_ + 1s, first[1].tx, Ap("203.0.113.7:4000")));
}

// Three of the four regions answer, which is enough to stop waiting the full 3 s for the last one.
TEST_F(AddressProbeTest, EnoughRegionsGiveTheRestTwiceTheSlowestAnswer) {
  std::vector<ProbeSet> sets;
  for (int r = 1; r <= 4; ++r) sets.push_back({r, Family::kV4, {Ap(("192.0.2." + std::to_string(r) + ":3478").c_str())}});
  probe_.Start(t0_, sets);
  auto sends = probe_.Due(t0_);
  ASSERT_EQ(sends.size(), 4u);
  probe_.OnAnswer(t0_ + 10ms, sends[0].tx, Ap("203.0.113.7:4000"));
  probe_.OnAnswer(t0_ + 20ms, sends[1].tx, Ap("203.0.113.7:4000"));
  probe_.OnAnswer(t0_ + 30ms, sends[2].tx, Ap("203.0.113.7:4000"));
  EXPECT_TRUE(probe_.Running(t0_ + 89ms));
  // The slowest answer came at 30 ms, and region 4 gets twice that on top: 30 + 60 = 90 ms.
  EXPECT_FALSE(probe_.Running(t0_ + 90ms));  // 30 ms + 2 x 30 ms
}

TEST_F(AddressProbeTest, WhatARoundConcludesAboutOurNat) {
  struct Answer {
    // Index into the five sets started below: 0 to 2 are IPv4 for regions 1 to 3, while 3 and 4
    // are IPv6 for regions 1 and 2.
    int set;
    const char* seen;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // Empty while fewer than two IPv4 answers exist, since one sighting has nothing to be compared
    // with.
    std::optional<bool> varies;
    std::vector<std::string> global;
  };
  // The order of the answers matters. The first IPv4 address is advertised at once, while another
  // needs a second sighting: 4000, 5000, 5000 gives both, but 4000, 5000, 4000 gives only 4000.
  const std::vector<Case> cases = {
      {"one answer: unknown", {{0, "203.0.113.7:4000"}}, std::nullopt, {"203.0.113.7:4000"}},
      {"two regions agree", {{0, "203.0.113.7:4000"}, {1, "203.0.113.7:4000"}}, false, {"203.0.113.7:4000"}},
      // A single sighting of the second mapping is not advertised.
      {"two regions differ", {{0, "203.0.113.7:4000"}, {1, "203.0.113.7:5000"}}, true, {"203.0.113.7:4000"}},
      {"a repeated second mapping is advertised",
       {{0, "203.0.113.7:4000"}, {1, "203.0.113.7:5000"}, {2, "203.0.113.7:5000"}},
       true,
       {"203.0.113.7:4000", "203.0.113.7:5000"}},
      {"the first differs, later ones agree: still varies",
       {{0, "203.0.113.7:4000"}, {1, "203.0.113.7:5000"}, {2, "203.0.113.7:4000"}},
       true,
       {"203.0.113.7:4000"}},
      // IPv6 answers say nothing about IPv4 mapping; the latest one counts.
      {"IPv6 answers", {{3, "[2001:db8::7]:4000"}, {0, "203.0.113.7:4000"}, {4, "[2001:db8::8]:4000"}},
       std::nullopt,
       {"203.0.113.7:4000", "[2001:db8::8]:4000"}},
  };
  for (const auto& c : cases) {
    // The same probe_ serves every case, so this also relies on Start clearing the previous
    // report; otherwise addresses from one case would show up in the next.
    probe_.Start(t0_, {{1, Family::kV4, {Ap("192.0.2.1:3478")}},
                     {2, Family::kV4, {Ap("192.0.2.2:3478")}},
                     {3, Family::kV4, {Ap("192.0.2.3:3478")}},
                     {1, Family::kV6, {Ap("[2001:db8::1]:3478")}},
                     {2, Family::kV6, {Ap("[2001:db8::2]:3478")}}});
    auto sends = probe_.Due(t0_);
    ASSERT_EQ(sends.size(), 5u);
    auto at = t0_;
    // Each answer comes 1 ms after the one before, so the list order is also the time order.
    // sends[a.set] is the right transaction because Due returned exactly one send per set.
    for (const auto& a : c.answers) EXPECT_TRUE(probe_.OnAnswer(at += 1ms, sends[a.set].tx, Ap(a.seen))) << c.name;
    EXPECT_EQ(probe_.report().mapping_varies, c.varies) << c.name;
    std::vector<std::string> global;
    for (const auto& g : probe_.report().GlobalAddrs()) global.push_back(g.ToString());
    // The comparison includes order: IPv4 addresses come before the IPv6 one, even in the last
    // case, where an IPv6 answer arrived first.
    EXPECT_EQ(global, c.global) << c.name;
    EXPECT_TRUE(probe_.report().udp);
  }
}

}  // namespace
}  // namespace kiv::mesh::netcheck
