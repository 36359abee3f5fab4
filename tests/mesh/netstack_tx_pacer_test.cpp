#include "mesh/netstack/tx_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::mesh::netstack {
namespace {

using std::chrono::microseconds;
using Clock = TxPacer::Clock;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

struct Sent {
  Clock::time_point at;
  std::vector<uint8_t> packet;
};

// Offers `count` packets of `size` bytes in bursts of `per_burst` every
// `gap`, and releases as the pacer asks, in steps of 100 us at the finest:
// everything that left, when.
std::vector<Sent> Drive(TxPacer& p, int count, size_t size, int per_burst, microseconds gap) {
  std::vector<Sent> sent;
  Clock::time_point now = kT0;
  Clock::time_point offer_at = kT0;
  int offered = 0;
  for (int step = 0; step < 1000000 && (offered < count || p.queued_packets() > 0); ++step) {
    auto send = [&](std::span<const uint8_t> pkt) { sent.push_back({now, {pkt.begin(), pkt.end()}}); };
    if (offered < count && now >= offer_at) {
      for (int i = 0; i < per_burst && offered < count; ++i, ++offered) {
        std::vector<uint8_t> pkt(size, static_cast<uint8_t>(offered));
        pkt[0] = static_cast<uint8_t>(offered >> 8);
        p.Send(pkt, now, send);
      }
      offer_at = now + gap;
    }
    auto next = p.Release(now, send);
    Clock::time_point wake = offer_at;
    if (next && (offered >= count || *next < wake)) wake = *next;
    now = std::max(wake, now + microseconds(100));
  }
  return sent;
}

TEST(TxPacer, UnpacedPacketsLeaveAtOnce) {
  TxPacer p;
  int n = 0;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> pkt(1280, 1);
    p.Send(pkt, kT0, [&](std::span<const uint8_t>) { ++n; });
  }
  EXPECT_EQ(n, 100);
  EXPECT_EQ(p.queued_packets(), 0u);
}

TEST(TxPacer, BurstsAreSpreadToTheRateInOrder) {
  struct Case {
    double rate;
    int per_burst;
    microseconds gap;
  };
  for (Case c : {Case{10e6, 200, microseconds(50000)}, Case{40e6, 64, microseconds(2000)},
                 Case{1e6, 10, microseconds(5000)}}) {
    SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " burst " << c.per_burst);
    TxPacerOptions o;
    TxPacer p(o);
    p.SetRate(c.rate, kT0);
    const size_t size = 1280;
    const int count = 600;
    auto sent = Drive(p, count, size, c.per_burst, c.gap);
    ASSERT_EQ(sent.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(sent[i].packet[0], static_cast<uint8_t>(i >> 8));
      ASSERT_EQ(sent[i].packet[1], static_cast<uint8_t>(i)) << "packet " << i << " out of order";
    }
    // Any window [t, t + w] carries at most the bucket plus the rate times w
    // (plus the one packet the bucket may go below zero for).
    const double bucket = std::max<double>(o.min_burst_bytes,
                                           c.rate * std::chrono::duration<double>(o.burst_time).count());
    for (auto w : {microseconds(0), microseconds(1000), microseconds(10000)}) {
      const double limit = bucket + c.rate * std::chrono::duration<double>(w).count() + size;
      size_t j = 0;
      for (size_t i = 0; i < sent.size(); ++i) {
        while (j < sent.size() && sent[j].at <= sent[i].at + w) ++j;
        ASSERT_LE(static_cast<double>((j - i) * size), limit) << "window " << w.count() << " us at packet " << i;
      }
    }
    // No slower than the rate allows: done once the last burst, or all of
    // it, has had its time at the rate.
    const double seconds = std::chrono::duration<double>(sent.back().at - kT0).count();
    const double last_offer =
        std::chrono::duration<double>(c.gap).count() * ((count + c.per_burst - 1) / c.per_burst - 1);
    const double bound = std::max(last_offer + c.per_burst * size / c.rate, count * size / c.rate);
    EXPECT_LE(seconds, bound * 1.05 + 0.001);
  }
}

TEST(TxPacer, ZeroRateOrAnOverlongQueueReleasesEverything) {
  TxPacerOptions o;
  o.max_queued_bytes = 64 * 1280;
  for (bool overlong : {false, true}) {
    SCOPED_TRACE(overlong ? "overlong queue" : "rate to zero");
    TxPacer p(o);
    p.SetRate(1e5, kT0);  // 100 KB/s: the bucket empties at once
    int sent = 0;
    auto send = [&](std::span<const uint8_t>) { ++sent; };
    const int offer = overlong ? 100 : 40;
    for (int i = 0; i < offer; ++i) p.Send(std::vector<uint8_t>(1280, 0), kT0, send);
    if (!overlong) {
      EXPECT_GT(p.queued_packets(), 0u);
      p.SetRate(0, kT0);
      EXPECT_EQ(p.Release(kT0, send), std::nullopt);
    }
    EXPECT_EQ(sent, offer);
    EXPECT_EQ(p.queued_packets(), 0u);
    EXPECT_EQ(p.queued_bytes(), 0u);
  }
}

TEST(TcpPacingRate, FollowsTheWindowPerRoundTrip) {
  struct Case {
    uint32_t cwnd, ssthresh, snd_wnd;
    double srtt, want;
  };
  for (Case c : {
           Case{100000, 4000000, 4000000, 0.0, 0},       // no RTT sample yet: unpaced
           Case{100000, 4000000, 4000000, 0.1, 2e6},     // slow start: twice cwnd / RTT
           Case{100000, 150000, 4000000, 0.1, 1.2e6},    // past half ssthresh: 1.2 times
           Case{100000, 4000000, 50000, 0.1, 1e6},       // the peer's window is smaller
       }) {
    EXPECT_DOUBLE_EQ(TcpPacingRate(c.cwnd, c.ssthresh, c.snd_wnd, c.srtt), c.want)
        << c.cwnd << " " << c.ssthresh << " " << c.snd_wnd << " " << c.srtt;
  }
}

}  // namespace
}  // namespace kiv::mesh::netstack
