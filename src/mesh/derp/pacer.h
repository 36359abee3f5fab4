// Pacing of datagrams written to a DERP relay. A relay keeps a short queue
// per receiving client (stock relays: 32 packets, dropping the oldest when
// full) and fills it as fast as it reads our frames, so one write of many
// packets can overflow it even when the average rate is far below what the
// receiver takes. The pacer caps each write at a burst that fits in half
// such a queue (room is left for other senders to the same client) and
// spaces further writes at a packet rate: a token bucket counted in packets.
// Not thread-safe: one writer owns it. Times are passed in, so it can be
// driven by a test clock.
#pragma once

#include <chrono>
#include <cstddef>

namespace kiv::mesh::derp {

struct PacerOptions {
  // At most this many packets in one write, and in any instant.
  size_t burst_packets = 16;
  // Long-run packets a second once the burst is spent; 0: bursts only.
  double packets_per_second = 40000;
};

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(PacerOptions options = {});

  size_t burst() const { return options_.burst_packets; }
  // How long to wait at `now` before `packets` (at most burst()) may go.
  Clock::duration Delay(size_t packets, Clock::time_point now);
  // Records that `packets` went at `now`.
  void Sent(size_t packets, Clock::time_point now);
  // Waits on the real clock until `packets` may go, then records them.
  void Pace(size_t packets);

 private:
  void Refill(Clock::time_point now);

  PacerOptions options_;
  double tokens_;
  Clock::time_point at_{};
};

}  // namespace kiv::mesh::derp
