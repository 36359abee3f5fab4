/*
 * Tests the replay window, TAI64N timestamps, IP prefixes and IP packet headers, often with one
 * value just inside a boundary and its neighbour just outside. The window steps depend on their
 * order, because an accepted counter changes what later ones meet. The timestamp clock likewise
 * carries state from one call to the next, so its results are compared in call order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "mesh/wireguard/constants.h"
#include "mesh/wireguard/ip_prefix.h"
#include "mesh/wireguard/replay.h"
#include "mesh/wireguard/tai64n.h"

namespace kiv::mesh::wireguard {
namespace {

constexpr uint64_t kW = ReplayWindow::kWindowSize;  // 8128
constexpr uint64_t kLimit = kRejectAfterMessages;

struct Step {
  uint64_t counter;
  bool accepted;
};

// Each row runs on a fresh window, in order.
struct ReplayCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayWindowTest, Sequences) {
  // With kW = 8128, a highest counter of 8128 still admits 0, while 8129 refuses 0 and admits 1.
  // After 1000000 the oldest acceptable counter is 991872. A refused counter must leave the window
  // unmoved: once kLimit or the largest uint64_t has been turned away, kLimit - 1 and 0 still
  // pass.
  const std::vector<ReplayCase> cases = {
      {"first counter and its duplicate", {{0, true}, {0, false}}},
      {"in order then duplicates", {{0, true}, {1, true}, {2, true}, {1, false}, {2, false}}},
      {"out of order inside the window", {{9, true}, {8, true}, {7, true}, {3, true}, {7, false}, {0, true}}},
      {"exactly the window behind the highest", {{kW, true}, {0, true}, {0, false}}},
      {"one more than the window behind", {{kW + 1, true}, {0, false}, {1, true}}},
      {"far jump forgets everything older than the window",
       {{5, true}, {1000000, true}, {5, false}, {1000000 - kW, true}, {1000000 - kW - 1, false}}},
      // A counter landing on the ring slot of an old one must find it cleared.
      {"same ring slot a full ring later", {{64 * 10 + 3, true}, {64 * 10 + 3 + 64 * 128, true}, {64 * 10 + 3, false}}},
      {"advance by exactly one block", {{63, true}, {64, true}, {127, true}, {63, false}, {128, true}, {62, true}}},
      {"limit is exclusive", {{kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false}, {kLimit - 2, true}}},
      {"counter far beyond the limit", {{~uint64_t{0}, false}, {0, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.Accept(c.steps[i].counter, kLimit), c.steps[i].accepted)
          << c.name << ", step " << i << " (counter " << c.steps[i].counter << ")";
    }
  }
}

TEST(ReplayWindowTest, EveryCounterOnceAcrossManyBlocksWithReordering) {
  ReplayWindow w;
  // Pairs swapped: 1,0,3,2,... each accepted once, then all duplicates refused.
  for (uint64_t i = 0; i < 20000; i += 2) {
    ASSERT_TRUE(w.Accept(i + 1, kLimit));
    ASSERT_TRUE(w.Accept(i, kLimit));
  }
  // The highest counter is now 19999, so the window reaches back to 11871 and this range starts at
  // 11872. The refusals therefore come from the record of seen counters, not from age.
  for (uint64_t i = 20000 - kW; i < 20000; ++i) ASSERT_FALSE(w.Accept(i, kLimit)) << i;
  // Without the reset, 0 would be refused as too old.
  w.Reset();
  EXPECT_TRUE(w.Accept(0, kLimit));
}

TEST(Tai64nTest, EncodesTheTaiLabelAndNeverGoesBack) {
  using std::chrono::system_clock;
  const auto t = system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  Tai64n exact = Tai64nFromTime(t);
  // 2^62 + 10 + 1700000000 seconds = 0x400000006553f10a, then 123456789 ns.
  EXPECT_EQ(exact, (Tai64n{0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x0a, 0x07, 0x5b, 0xcd, 0x15}));

  Tai64nClock clock;
  Tai64n first = clock.Next(t);
  // The nanoseconds 0x075bcd15 become 0x07000000.
  EXPECT_EQ(first[11], 0);  // low 24 bits of the nanoseconds cleared
  EXPECT_EQ(first[10], 0);
  EXPECT_EQ(first[9], 0);
  // Neither a repeated instant nor a wall clock set back an hour may yield an equal or smaller
  // stamp.
  Tai64n same_instant = clock.Next(t);
  Tai64n wall_clock_back = clock.Next(t - std::chrono::hours(1));
  Tai64n later = clock.Next(t + std::chrono::seconds(1));
  EXPECT_TRUE(Tai64nAfter(same_instant, first));
  EXPECT_TRUE(Tai64nAfter(wall_clock_back, same_instant));
  EXPECT_TRUE(Tai64nAfter(later, wall_clock_back));
}

TEST(IpPrefixTest, ParseAndContain) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool contained;
  };
  for (Case c : {Case{"100.64.0.2/32", "100.64.0.2", true}, Case{"100.64.0.2/32", "100.64.0.3", false},
                 Case{"100.64.0.0/10", "100.127.255.255", true}, Case{"100.64.0.0/10", "100.128.0.0", false},
                 Case{"0.0.0.0/0", "8.8.8.8", true}, Case{"0.0.0.0/0", "::1", false},
                 Case{"fd7a:115c:a1e0::2/128", "fd7a:115c:a1e0::2", true},
                 Case{"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ffff::1", true},
                 Case{"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::1", false}, Case{"100.64.0.9", "100.64.0.9", true}}) {
    auto prefix = IpPrefix::Parse(c.prefix);
    auto ip = IpAddress::Parse(c.ip);
    ASSERT_TRUE(prefix && ip) << c.prefix << " " << c.ip;
    EXPECT_EQ(prefix->Contains(*ip), c.contained) << c.prefix << " " << c.ip;
  }
  for (const char* bad : {"100.64.0.2/33", "::1/129", "100.64.0/24", "100.64.0.2/", "100.64.0.2/x", "", "/32"}) {
    EXPECT_FALSE(IpPrefix::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(IpPrefix::Parse("fd7a:115c:a1e0::2/128")->ToString(), "fd7a:115c:a1e0::2/128");
}

TEST(IpPacketTest, HeadersThatDoNotFitAreRejected) {
  std::vector<uint8_t> v4(20, 0);
  v4[0] = 0x45;
  // Byte 3 is the low half of the total length, which includes the header, so 20 fits this buffer
  // exactly.
  v4[3] = 20;
  EXPECT_TRUE(ParseIpPacket(v4).has_value());
  v4[3] = 21;  // claims more than there is
  EXPECT_FALSE(ParseIpPacket(v4).has_value());
  v4[3] = 20;
  // The low nibble counts 4-byte words: 5 gives 20 bytes, 4 gives only 16.
  v4[0] = 0x44;  // header shorter than 20 bytes
  EXPECT_FALSE(ParseIpPacket(v4).has_value());
  // The IPv6 length field leaves out the 40-byte header, so 0 means 40 bytes in total and 1 would
  // need 41.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  EXPECT_EQ(ParseIpPacket(v6)->length, 40u);
  v6[5] = 1;
  EXPECT_FALSE(ParseIpPacket(v6).has_value());
  // The version nibble is 5, neither IPv4 nor IPv6, and one byte is too short for either header.
  EXPECT_FALSE(ParseIpPacket(std::vector<uint8_t>{0x50}).has_value());
}

}  // namespace
}  // namespace kiv::mesh::wireguard
