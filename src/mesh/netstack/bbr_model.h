// A model-based congestion controller for one TCP connection, in the BBR
// family (Cardwell et al., "BBR: Congestion-Based Congestion Control", 2016;
// the IETF draft-cardwell-iccrg-bbr-congestion-control). A loss-based sender
// halves (or cuts to 0.7) its window at every loss and regrows it a segment
// per round trip, which caps it near MSS / RTT * 1.22 / sqrt(loss) on a path
// with random loss; this one paces at its estimate of the path's bottleneck
// bandwidth instead and keeps it through isolated losses:
// - bandwidth: the windowed maximum of delivery-rate samples (bytes the peer
//   received in a round trip over its duration), over the last 10 rounds
//   (application-limited rounds do not count);
// - min RTT: the windowed minimum of RTT samples over 10 s;
// - pacing rate = gain * bandwidth; the window is capped at cwnd gain (2)
//   times the estimated bandwidth-delay product, plus a few segments;
// - phases: Startup (gain 2/ln 2, until the bandwidth stops growing by 25 %
//   for three rounds not application-limited, or a round loses heavily),
//   Drain (until what is in flight fits the BDP), ProbeBW (gains cycling
//   1.25, 0.75, then 1 for six rounds), ProbeRTT (every 10 s without a new
//   minimum: 4 segments for at least 200 ms and a round, to measure the RTT
//   without our own queue).
// Loss: isolated losses change nothing (loss recovery repairs them). Heavy
// loss, more than 20 % of what a round carried (and three segments or
// more), ends Startup as soon as it shows, and later cuts the bandwidth
// estimate by 30 % per such round (to no less than what the round
// delivered) instead of waiting for the filter's window to forget; the
// losses of Startup's own overshoot, repaired in the rounds after it, do
// not count for that. What is in flight leaves out lost data still queued
// for retransmission (Drain ends once the rest fits the BDP). A
// retransmission timeout drops the window to one segment, from where it
// regrows by what is acked (doubling per round trip) up to the model's
// target.
// Application-limited: a round's sample is, if the data delivered by the ACK
// that ends it was sent while the sender had run out of data
// (BbrAppLimited); such a round neither lowers the estimate nor counts
// towards the end of Startup.
//
// Not thread-safe; times are passed in, so a test clock can drive it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::mesh::netstack {

struct BbrOptions {
  double startup_gain = 2.885;  // 2 / ln 2: doubles the delivery rate every round
  double cwnd_gain = 2.0;
  // Segments the window keeps beyond cwnd_gain * BDP (ACK aggregation).
  uint32_t extra_cwnd_segments = 3;
  uint32_t min_cwnd_segments = 4;
  // The window the model aims for is never smaller than a first window
  // (RFC 6928's ten segments), however small the path's BDP: SACK-based
  // recovery needs a few segments beyond a loss to see it, and a path with
  // a BDP of a segment or two (a host-local peer) would otherwise run into
  // retransmission timeouts on every burst of losses. ProbeRTT and the
  // regrowth after a timeout still go below it.
  uint32_t min_target_segments = 10;
  std::chrono::milliseconds min_rtt_window{10000};
  std::chrono::milliseconds probe_rtt_duration{200};
  // A round losing more than this share of what it carried (delivered + lost)
  // and at least heavy_loss_segments segments. Linux's BBR takes 20 % as the
  // mark of a policer; a receiver's short socket queue overflowing in
  // bursts costs less than that and is no reason to slow down.
  double heavy_loss = 0.20;
  uint32_t heavy_loss_segments = 3;
};

// What the connection has done so far, as running totals in bytes.
struct BbrAck {
  std::chrono::steady_clock::time_point now;
  uint64_t sent = 0;       // new data sent onto the path (retransmissions not counted)
  uint64_t delivered = 0;  // received by the peer, each byte once
  uint64_t lost = 0;       // retransmitted as lost
  // Of `lost`, what is queued for retransmission and has not left yet: no
  // longer in the network, though neither delivered. After a burst of
  // losses this can be most of what sent - delivered counts.
  uint64_t repair_queued = 0;
  // The data this ACK delivered was sent while the application held the
  // connection back (BbrAppLimited): its delivery rate may be low.
  bool app_limited = false;
};

// Which delivery-rate samples are application-limited, as Linux's rate
// sampler decides it: when the sender finds it has less than a segment to
// send while the window has room and no lost data waits for a repair, the
// application sets the pace; the data sent from then on is marked, until
// the peer has received everything that was in flight at that moment. A
// sample is application-limited if the data it delivers was marked. A
// sender held back by a full send buffer or the peer's window is not
// application-limited: its caller does not report it idle.
// Positions are byte totals from the connection's start, as in BbrAck.
class BbrAppLimited {
 public:
  // The sender has nothing to send; sent: all it has sent so far.
  void OnIdle(uint64_t sent);
  // Whether the data up to delivered was sent marked; sent: all sent so far
  // (lets the mark go once delivered passes it).
  bool OnAck(uint64_t delivered, uint64_t sent);
  bool marking() const { return mark_ != 0; }

 private:
  // Ranges (start, end] of data sent while marked, oldest first; the last
  // one is open (end = max) while marking.
  struct Range {
    uint64_t start, end;
  };
  static constexpr size_t kMaxRanges = 8;
  Range ranges_[kMaxRanges]{};
  size_t count_ = 0;
  uint64_t mark_ = 0;  // what was sent when last found idle; 0: not marking
};

class BbrModel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kStartup, kDrain, kProbeBw, kProbeRtt };
  static constexpr int kBandwidthRounds = 10;
  static constexpr int kCycleLength = 8;

  BbrModel(uint32_t mss, uint32_t initial_cwnd, BbrOptions options = {});

  // A round-trip time measured on the wire (not including time queued in
  // this host before sending).
  void OnRttSample(Clock::duration rtt, Clock::time_point now);
  // After every ACK.
  void OnAck(const BbrAck& ack);
  // The retransmission timer expired.
  void OnRetransmissionTimeout(const BbrAck& ack);

  // Bytes a second; 0 while there is no RTT sample yet (unpaced).
  double pacing_rate() const { return pacing_rate_; }
  uint32_t cwnd() const { return cwnd_; }
  // What the window may grow to (the pipe limit for loss recovery).
  uint32_t target_cwnd() const;
  Phase phase() const { return phase_; }
  double bandwidth() const;  // bytes a second; 0 before the first sample
  std::optional<Clock::duration> min_rtt() const { return min_rtt_; }
  uint64_t rounds() const { return round_count_; }
  bool filled_pipe() const { return filled_pipe_; }
  double pacing_gain() const;

 private:
  void EndRound(const BbrAck& ack);
  void FillPipe(const BbrAck& ack);
  // Whether lost is a heavy loss for a round carrying `carried` bytes.
  bool HeavyLoss(uint64_t carried, uint64_t lost) const;
  void UpdatePhase(const BbrAck& ack, uint64_t inflight);
  void EnterProbeBw(Clock::time_point now);
  void UpdateCwnd(uint64_t acked);
  void UpdatePacingRate();
  double Bdp() const;  // bytes; 0 while unknown

  uint32_t mss_;
  BbrOptions options_;
  Phase phase_ = Phase::kStartup;
  uint32_t cwnd_;

  // Rounds: one ends when the peer has received as much as had been sent
  // when it began.
  bool started_ = false;
  uint64_t round_count_ = 0;
  uint64_t round_end_sent_ = 0;
  Clock::time_point round_start_{};
  uint64_t round_delivered_ = 0, round_lost_ = 0;
  uint64_t last_delivered_ = 0, last_lost_ = 0;

  // Bandwidth: the largest sample of each of the last rounds.
  std::array<double, kBandwidthRounds> bw_samples_{};
  uint64_t bw_rounds_ = 0;  // rounds that gave a sample
  // Min RTT and when it was last measured or confirmed.
  std::optional<Clock::duration> min_rtt_;
  Clock::time_point min_rtt_at_{};

  bool filled_pipe_ = false;
  // What had been sent when Startup ended: a round that began before the
  // peer had as much carries the repair of Startup's overshoot.
  uint64_t startup_end_sent_ = 0;
  double full_bw_ = 0;
  int full_bw_rounds_ = 0;

  int cycle_index_ = 0;
  Clock::time_point cycle_start_{};
  bool lost_in_cycle_phase_ = false;

  bool probe_rtt_due_ = false;
  std::optional<Clock::time_point> probe_rtt_done_;
  uint64_t probe_rtt_round_ = 0;
  uint32_t prior_cwnd_ = 0;  // the window before ProbeRTT, restored after

  double pacing_rate_ = 0;
};

}  // namespace kiv::mesh::netstack
