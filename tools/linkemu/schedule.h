// The fate of each datagram crossing one direction of an emulated link: lost,
// or delivered at a time set by the one-way delay, the link rate and the
// queue in front of it. Losses follow a seeded sequence indexed by the
// datagram's number on the link, so two runs with the same seed lose the
// same datagrams (the n-th, the m-th, ...) whatever their timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiv::linkemu {

using Clock = std::chrono::steady_clock;

struct LinkConfig {
  std::chrono::microseconds one_way_delay{0};
  double loss = 0;             // probability that a datagram is lost, 0..1
  uint64_t seed = 1;           // the loss sequence
  uint64_t rate_bytes_per_s = 0;  // serialisation rate; 0 = unlimited
  // Bytes waiting for the rate limit beyond which a datagram is dropped
  // (tail drop, as a router's buffer). 0 = no limit. Only with a rate.
  size_t queue_bytes = 0;
};

struct Fate {
  bool lost = false;       // by the loss sequence
  bool overflow = false;   // the rate limiter's queue was full
  Clock::time_point deliver_at{};
  bool dropped() const { return lost || overflow; }
};

struct LinkCounters {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t lost = 0;
  uint64_t overflowed = 0;
};

class LinkSchedule {
 public:
  explicit LinkSchedule(const LinkConfig& config);

  // Decides the next datagram of `bytes` that reaches the link at `now`.
  // Calls must come in order of arrival (now never decreasing).
  Fate Next(Clock::time_point now, size_t bytes);

  const LinkCounters& counters() const { return counters_; }

  // Whether datagram number `index` (from 0) is lost under this seed and
  // loss rate: the sequence Next follows.
  static bool Lost(uint64_t seed, double loss, uint64_t index);

 private:
  LinkConfig config_;
  Clock::time_point link_free_{};  // when the rate limiter has sent all it holds
  LinkCounters counters_;
};

}  // namespace kiv::linkemu
