/*
 * Turns each arrival into a Fate in three steps: the loss draw, the queue check, then the
 * departure time. The draw hashes seed and datagram number and keeps no generator state, while
 * link_free_ carries the rate limiter's backlog from call to call.
 */
#include "schedule.h"

#include <algorithm>

namespace kiv::linkemu {

namespace {

// SplitMix64: a well-mixed 64-bit value for each (seed, index).
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

LinkSchedule::LinkSchedule(const LinkConfig& config) : config_(config) {}

bool LinkSchedule::Lost(uint64_t seed, double loss, uint64_t index) {
  if (loss <= 0) return false;
  if (loss >= 1) return true;
  // 53 random bits as a uniform double in [0, 1).
  const double u = static_cast<double>(Mix(Mix(seed) ^ index) >> 11) * 0x1.0p-53;
  return u < loss;
}

Fate LinkSchedule::Next(Clock::time_point now, size_t bytes) {
  Fate f;
  // The number is used up whatever happens next, so an overflow doesn't shift the loss sequence.
  const uint64_t index = counters_.datagrams++;
  counters_.bytes += bytes;
  if (Lost(config_.seed, config_.loss, index)) {
    ++counters_.lost;
    f.lost = true;
    return f;
  }
  Clock::time_point sent = now;
  if (config_.rate_bytes_per_s > 0) {
    const Clock::time_point start = std::max(now, link_free_);
    if (config_.queue_bytes > 0) {
      // Bytes still ahead of this datagram at the rate limiter.
      const auto ahead_ns = static_cast<unsigned __int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(start - now).count());
      // At 1,000,000 bytes/s a 3 ms wait is a backlog of 3000 bytes; with a 4096-byte queue, 1500
      // more make 4500 and overflow. link_free_ then stays as it was.
      const auto backlog = static_cast<uint64_t>(ahead_ns * config_.rate_bytes_per_s / 1000000000u);
      if (backlog + bytes > config_.queue_bytes) {
        ++counters_.overflowed;
        f.overflow = true;
        return f;
      }
    }
    const auto serialise_ns = static_cast<unsigned __int128>(bytes) * 1000000000u / config_.rate_bytes_per_s;
    sent = start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::nanoseconds(static_cast<int64_t>(serialise_ns)));
    link_free_ = sent;
  }
  f.deliver_at = sent + config_.one_way_delay;
  return f;
}

}  // namespace kiv::linkemu
