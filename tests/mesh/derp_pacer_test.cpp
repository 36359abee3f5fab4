#include "mesh/derp/pacer.h"

#include <gtest/gtest.h>

#include <deque>

namespace kiv::mesh::derp {
namespace {

using std::chrono::microseconds;
using Clock = Pacer::Clock;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// A writer that always has `want` packets ready and sends as soon as the
// pacer lets it, for `duration`: the times of every packet it sent.
std::deque<Clock::time_point> Saturate(Pacer& p, size_t want, Clock::duration duration) {
  std::deque<Clock::time_point> sent;
  Clock::time_point now = kT0;
  while (now < kT0 + duration) {
    const size_t n = std::min(want, p.burst());
    now += p.Delay(n, now);
    p.Sent(n, now);
    for (size_t i = 0; i < n; ++i) sent.push_back(now);
    now += microseconds(1);  // the write itself
  }
  return sent;
}

TEST(DerpPacer, NoWindowSeesMoreThanTheBurstPlusTheRate) {
  struct Case {
    size_t burst;
    double rate;
    size_t want;
  };
  for (Case c : {Case{16, 40000, 32}, Case{16, 40000, 1}, Case{8, 10000, 64}, Case{1, 1000, 4}}) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burst << " rate " << c.rate << " want " << c.want);
    Pacer p({c.burst, c.rate});
    auto sent = Saturate(p, c.want, std::chrono::milliseconds(50));
    ASSERT_GT(sent.size(), c.burst);
    // Any window [t, t + w] holds at most burst + rate * w packets.
    for (auto w : {microseconds(0), microseconds(100), microseconds(1000), microseconds(10000)}) {
      const double limit = static_cast<double>(c.burst) + c.rate * std::chrono::duration<double>(w).count();
      size_t j = 0;
      for (size_t i = 0; i < sent.size(); ++i) {
        while (j < sent.size() && sent[j] <= sent[i] + w) ++j;
        ASSERT_LE(static_cast<double>(j - i), limit + 1e-9) << "window " << w.count() << " us at packet " << i;
      }
    }
    // And the long-run rate is the configured one, not less.
    const double secs = std::chrono::duration<double>(sent.back() - sent.front()).count();
    EXPECT_NEAR(static_cast<double>(sent.size() - c.burst) / secs, c.rate, c.rate * 0.05);
  }
}

TEST(DerpPacer, IdleTimeRefillsOnlyUpToTheBurst) {
  Pacer p({16, 1000});
  EXPECT_EQ(p.Delay(16, kT0), Clock::duration::zero());
  p.Sent(16, kT0);
  // Empty: one packet waits a millisecond at 1000 a second.
  EXPECT_EQ(std::chrono::duration_cast<microseconds>(p.Delay(1, kT0)), microseconds(1000));
  // A long pause earns a burst, never more.
  const auto later = kT0 + std::chrono::seconds(10);
  EXPECT_EQ(p.Delay(16, later), Clock::duration::zero());
  p.Sent(16, later);
  EXPECT_GT(p.Delay(1, later), Clock::duration::zero());
  // More than a burst is asked for as one burst.
  Pacer q({4, 1000});
  EXPECT_EQ(q.Delay(100, kT0), Clock::duration::zero());
}

TEST(DerpPacer, WithoutARateOnlyTheBurstIsCapped) {
  Pacer p({16, 0});
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(p.Delay(16, kT0), Clock::duration::zero());
    p.Sent(16, kT0);
  }
  EXPECT_EQ(p.burst(), 16u);
}

}  // namespace
}  // namespace kiv::mesh::derp
