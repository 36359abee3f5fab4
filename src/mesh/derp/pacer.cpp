/*
 * Keeps the token bucket: Delay and Sent both bring it up to date through Refill before they read
 * or charge it, and Pace joins them around a real sleep.
 */
#include "mesh/derp/pacer.h"

#include <algorithm>
#include <thread>

namespace kiv::mesh::derp {

Pacer::Pacer(PacerOptions options) : options_(options), tokens_(static_cast<double>(options.burst_packets)) {
  options_.burst_packets = std::max<size_t>(options_.burst_packets, 1);
}

void Pacer::Refill(Clock::time_point now) {
  const double cap = static_cast<double>(options_.burst_packets);
  if (options_.packets_per_second <= 0) {
    tokens_ = cap;
  } else if (now > at_) {
    tokens_ = std::min(cap, tokens_ + options_.packets_per_second * std::chrono::duration<double>(now - at_).count());
  }
  // An earlier now adds no tokens and does not turn at_ back, so no interval is credited twice.
  at_ = std::max(at_, now);
}

Pacer::Clock::duration Pacer::Delay(size_t packets, Clock::time_point now) {
  Refill(now);
  // A request above the burst waits only for a full bucket. From empty, at the defaults, 16
  // packets wait 16 / 40000 s = 0.4 ms.
  const double want = static_cast<double>(std::min(packets, options_.burst_packets));
  if (tokens_ >= want || options_.packets_per_second <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((want - tokens_) / options_.packets_per_second));
}

void Pacer::Sent(size_t packets, Clock::time_point now) {
  Refill(now);
  // May go below zero; the debt lengthens later delays.
  tokens_ -= static_cast<double>(packets);
}

void Pacer::Pace(size_t packets) {
  if (auto wait = Delay(packets, Clock::now()); wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  Sent(packets, Clock::now());
}

}  // namespace kiv::mesh::derp
