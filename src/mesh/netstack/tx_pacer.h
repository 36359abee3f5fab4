// Pacing of a node's outgoing TCP data. lwIP sends whatever its congestion
// window allows the moment an ACK or a write opens it: in slow start and
// after every write that refills its buffer, that is a window's worth of
// packets back to back. A peer behind a short queue (wireguard-go's UDP
// socket holds about 90 datagrams at the default buffer size, a DERP relay
// 32 packets per client) drops the tail of such a burst even when the
// average rate is well below what it takes. The pacer spreads packets at the
// sum of the connections' pacing rates with a short burst on top: a token
// bucket in bytes in front of a queue. The rates come from each
// connection's congestion controller (tcp_cc.h: gain x estimated
// bandwidth); until it has an estimate, from the window (TcpPacingRate:
// cwnd / smoothed RTT, twice that in slow start, 1.2 times after, as
// Linux's fq pacing does).
//
// Not thread-safe: the stack's loop thread owns it. Times are passed in, so
// a test clock can drive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kiv::mesh::netstack {

// Bytes a second one connection's window implies; 0 when its round-trip time
// is unknown (no sample yet), which leaves it unpaced.
double TcpPacingRate(uint32_t cwnd, uint32_t ssthresh, uint32_t snd_wnd, double srtt_seconds);

struct TxPacerOptions {
  // The bucket holds this much, or what the rate sends in burst_time if more.
  size_t min_burst_bytes = 16 * 1280;
  std::chrono::microseconds burst_time{2000};
  // A queue this long means the rate is far below what the windows send:
  // then everything queued leaves at once rather than growing without bound.
  size_t max_queued_bytes = 4 << 20;
};

class TxPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using SendFn = std::function<void(std::span<const uint8_t>)>;

  explicit TxPacer(TxPacerOptions options = {});

  // Bytes a second; 0: unpaced (packets leave at once, the queue drains).
  void SetRate(double bytes_per_second, Clock::time_point now);
  double rate() const { return rate_; }

  // One packet: leaves through send now when nothing waits and the bucket
  // has tokens, else waits in the queue (copied).
  void Send(std::span<const uint8_t> packet, Clock::time_point now, const SendFn& send);
  // Sends the queued packets the bucket allows at now. Returns when the next
  // one is due, or nothing when the queue is empty.
  std::optional<Clock::time_point> Release(Clock::time_point now, const SendFn& send);

  size_t queued_bytes() const { return queued_bytes_; }
  size_t queued_packets() const { return queue_.size(); }
  // Drops everything queued.
  void Clear();

 private:
  void Refill(Clock::time_point now);
  double Capacity() const;

  TxPacerOptions options_;
  double rate_ = 0;
  double tokens_;
  Clock::time_point at_{};
  bool started_ = false;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers to reuse
  size_t queued_bytes_ = 0;
};

}  // namespace kiv::mesh::netstack
