/*
 * Checks the link model's arithmetic without a network or any waiting: the tests feed Next()
 * made-up send times and sizes, then inspect the returned Fate and the counters. Loss is checked
 * by statistics and by repeatable patterns; delay, rate and queue limits are checked by exact
 * delivery times. A schedule carries its datagram index and backlog from call to call, so the
 * order of calls within a test matters.
 */
#include "schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kiv::linkemu {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

std::vector<bool> LossPattern(const LinkConfig& c, size_t n) {
  LinkSchedule s(c);
  std::vector<bool> out;
  for (size_t i = 0; i < n; ++i) out.push_back(s.Next(kT0 + microseconds(i), 1200).lost);
  return out;
}

TEST(LinkSchedule, LossRateMatchesTheConfiguredRate) {
  struct Case {
    double loss;
    uint64_t seed;
  };
  for (Case c : {Case{0, 1}, Case{0.001, 1}, Case{0.001, 99}, Case{0.01, 7}, Case{0.1, 3}, Case{0.5, 5}, Case{1, 2}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    constexpr size_t kN = 400000;
    LinkConfig cfg;
    cfg.loss = c.loss;
    cfg.seed = c.seed;
    LinkSchedule s(cfg);
    size_t lost = 0, pairs = 0;
    bool prev = false;
    for (size_t i = 0; i < kN; ++i) {
      bool l = s.Next(kT0, 100).lost;
      lost += l;
      pairs += l && prev;
      prev = l;
    }
    EXPECT_EQ(s.counters().lost, lost);
    EXPECT_EQ(s.counters().datagrams, kN);
    const double expect = c.loss * kN;
    const double sigma = std::sqrt(kN * c.loss * (1 - c.loss));
    // For loss 0.01 this expects 4000 with sigma about 63, so about 315 either way. At loss 0 and
    // 1 sigma is 0, and the remaining 0.5 demands the exact count.
    EXPECT_NEAR(static_cast<double>(lost), expect, 5 * sigma + 0.5);
    // Independent losses: back-to-back pairs at about loss^2.
    const double pair_expect = c.loss * c.loss * (kN - 1);
    EXPECT_NEAR(static_cast<double>(pairs), pair_expect, 5 * std::sqrt(pair_expect + 1) + 0.5);
  }
}

TEST(LinkSchedule, SameSeedLosesTheSameDatagramsWhateverTheirTiming) {
  LinkConfig a;
  a.loss = 0.05;
  a.seed = 42;
  LinkConfig b = a;
  // Sending 1200 bytes each microsecond into 1 MB/s builds a long backlog in b, yet the losses
  // must still depend on seed, rate of loss and index alone.
  b.one_way_delay = milliseconds(60);
  b.rate_bytes_per_s = 1000000;
  auto pa = LossPattern(a, 5000);
  auto pb = LossPattern(b, 5000);
  EXPECT_EQ(pa, pb);
  for (size_t i = 0; i < pa.size(); ++i) ASSERT_EQ(pa[i], LinkSchedule::Lost(42, 0.05, i)) << i;
  LinkConfig other = a;
  other.seed = 43;
  EXPECT_NE(pa, LossPattern(other, 5000));
}

TEST(LinkSchedule, DelayWithoutRateLimitIsFixed) {
  LinkConfig c;
  c.one_way_delay = microseconds(20000);
  LinkSchedule s(c);
  for (int i = 0; i < 5; ++i) {
    auto now = kT0 + microseconds(37 * i);
    Fate f = s.Next(now, 1400);
    ASSERT_FALSE(f.dropped());
    EXPECT_EQ(f.deliver_at, now + c.one_way_delay);
  }
}

TEST(LinkSchedule, RateLimitSpacesABurstAndItsQueueDropsTheTail) {
  LinkConfig c;
  c.one_way_delay = milliseconds(5);
  c.rate_bytes_per_s = 1000000;  // 1000 bytes take 1 ms
  c.queue_bytes = 3000;
  LinkSchedule s(c);
  std::vector<Fate> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(s.Next(kT0, 1000));
  // The first three fit the 3000-byte queue (the first leaves at once).
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(burst[i].dropped()) << i;
    // Each datagram adds 1 ms of sending time, then comes the fixed delay: 6, 7 and 8 ms after
    // kT0.
    EXPECT_EQ(burst[i].deliver_at, kT0 + milliseconds(i + 1) + milliseconds(5)) << i;
  }
  // A fourth datagram would bring the backlog to 4000 bytes, over the 3000 allowed.
  EXPECT_TRUE(burst[3].overflow);
  EXPECT_TRUE(burst[4].overflow);
  EXPECT_EQ(s.counters().overflowed, 2u);
  // Once the queue has drained the link takes datagrams again, at its rate.
  Fate later = s.Next(kT0 + milliseconds(10), 500);
  ASSERT_FALSE(later.dropped());
  EXPECT_EQ(later.deliver_at, kT0 + milliseconds(10) + microseconds(500) + milliseconds(5));
  // Half drained: a datagram waits behind what is left.
  Fate a = s.Next(kT0 + milliseconds(20), 1000);
  Fate b = s.Next(kT0 + milliseconds(20) + microseconds(500), 1000);
  // a finishes sending at 21 ms; b comes at 20.5 ms, waits for it and finishes at 22 ms. Without
  // the wait the gap would be 0.5 ms.
  EXPECT_EQ(b.deliver_at - a.deliver_at, milliseconds(1));
}

TEST(LinkSchedule, UnlimitedQueueNeverOverflows) {
  LinkConfig c;
  c.rate_bytes_per_s = 1000;
  LinkSchedule s(c);
  Fate last;
  for (int i = 0; i < 100; ++i) last = s.Next(kT0, 10);
  EXPECT_FALSE(last.dropped());
  // 100 datagrams of 10 bytes make 1000 bytes, which take one second at this rate.
  EXPECT_EQ(last.deliver_at, kT0 + std::chrono::seconds(1));
}

}  // namespace
}  // namespace kiv::linkemu
