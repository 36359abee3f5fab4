#include "mesh/netstack/bbr_model.h"

#include <algorithm>
#include <limits>

namespace kiv::mesh::netstack {

namespace {

// ProbeBW: one round probing above the estimate, one draining what that
// queued, six cruising at it.
constexpr std::array<double, BbrModel::kCycleLength> kCycleGains = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Startup ends once three rounds in a row grew the estimate by less than this.
constexpr double kFullBwGrowth = 1.25;
constexpr int kFullBwRounds = 3;
// ProbeBW starts cruising (not probing): as Linux's BBR does after Drain.
constexpr int kFirstCycleIndex = 2;
// A heavy-loss round cuts the bandwidth estimate to this share of itself,
// or to what the round delivered if that was more.
constexpr double kHeavyLossBeta = 0.7;

double Seconds(BbrModel::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

BbrModel::BbrModel(uint32_t mss, uint32_t initial_cwnd, BbrOptions options)
    : mss_(std::max<uint32_t>(mss, 1)), options_(options), cwnd_(std::max(initial_cwnd, mss_)) {}

double BbrModel::bandwidth() const { return *std::max_element(bw_samples_.begin(), bw_samples_.end()); }

double BbrModel::Bdp() const {
  if (!min_rtt_) return 0;
  return bandwidth() * Seconds(*min_rtt_);
}

double BbrModel::pacing_gain() const {
  switch (phase_) {
    case Phase::kStartup:
      return options_.startup_gain;
    case Phase::kDrain:
      return 1.0 / options_.startup_gain;
    case Phase::kProbeBw:
      return kCycleGains[static_cast<size_t>(cycle_index_)];
    case Phase::kProbeRtt:
      break;
  }
  return 1.0;
}

uint32_t BbrModel::target_cwnd() const {
  const double min_cwnd = static_cast<double>(options_.min_cwnd_segments) * mss_;
  if (phase_ == Phase::kProbeRtt) return static_cast<uint32_t>(min_cwnd);
  const double bdp = Bdp();
  if (bdp <= 0) return std::max(cwnd_, static_cast<uint32_t>(min_cwnd));
  const double gain = filled_pipe_ && phase_ != Phase::kDrain ? options_.cwnd_gain : options_.startup_gain;
  const double target = gain * bdp + static_cast<double>(options_.extra_cwnd_segments) * mss_;
  const double floor = std::max(min_cwnd, static_cast<double>(options_.min_target_segments) * mss_);
  return static_cast<uint32_t>(std::clamp(target, floor, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

void BbrModel::OnRttSample(Clock::duration rtt, Clock::time_point now) {
  if (rtt <= Clock::duration::zero()) return;
  const bool expired = min_rtt_ && now - min_rtt_at_ > options_.min_rtt_window;
  if (!min_rtt_ || rtt <= *min_rtt_ || expired) {
    min_rtt_ = rtt;
    min_rtt_at_ = now;
  }
  // The old minimum went unconfirmed for a whole window: the next ACK starts
  // ProbeRTT, which confirms (or lowers) the one just taken.
  if (expired && phase_ != Phase::kProbeRtt) probe_rtt_due_ = true;
  UpdatePacingRate();
}

void BbrModel::OnAck(const BbrAck& ack) {
  if (!started_) {
    started_ = true;
    round_start_ = ack.now;
    round_end_sent_ = ack.sent;
    round_delivered_ = last_delivered_ = ack.delivered;
    round_lost_ = last_lost_ = ack.lost;
  }
  const uint64_t acked = ack.delivered > last_delivered_ ? ack.delivered - last_delivered_ : 0;
  last_delivered_ = std::max(last_delivered_, ack.delivered);
  if (ack.lost > last_lost_) lost_in_cycle_phase_ = true;
  last_lost_ = std::max(last_lost_, ack.lost);
  // Startup overshooting a short queue: leave as soon as the losses show,
  // not only when the round (stretched by their recovery) ends.
  // Measured against what the round carries: what was in flight when it
  // began, or what it has delivered and lost so far if that is more.
  if (phase_ == Phase::kStartup) {
    const uint64_t lost = ack.lost - round_lost_;
    const uint64_t carried = std::max(round_end_sent_ - std::min(round_end_sent_, round_delivered_),
                                      ack.delivered - round_delivered_ + lost);
    if (HeavyLoss(carried, lost)) FillPipe(ack);
  }
  // A round lasts until the peer has what was sent when it began, and at
  // least one min RTT: a shorter interval would read a burst of ACKs as
  // bandwidth (Linux's rate sampler discards those too).
  if (min_rtt_ && ack.delivered >= round_end_sent_ && ack.delivered > round_delivered_ &&
      ack.now - round_start_ >= *min_rtt_) {
    EndRound(ack);
  }
  // On the wire: sent, neither delivered nor lost and waiting for its
  // retransmission to leave.
  const uint64_t outstanding = ack.sent > ack.delivered ? ack.sent - ack.delivered : 0;
  const uint64_t inflight = outstanding - std::min(outstanding, ack.repair_queued);
  UpdatePhase(ack, inflight);
  UpdateCwnd(acked);
  UpdatePacingRate();
}

void BbrModel::EndRound(const BbrAck& ack) {
  const double delivered = static_cast<double>(ack.delivered - round_delivered_);
  const double rate = delivered / Seconds(ack.now - round_start_);
  ++round_count_;
  // A round the application held back says little about the path, unless
  // it still delivered faster than the estimate: it adds no sample, nor
  // does it age the others (the filter's window counts the rounds that fed
  // it), so a sender that often runs out of data keeps the path's rate for
  // its next burst. The round's sample is judged as Linux judges a per-ACK
  // one: by the data that ends it (sent about when the round began); some
  // marked data delivered within the round does not hold it back.
  const bool app_limited = ack.app_limited;
  if (!app_limited || rate >= bandwidth()) bw_samples_[++bw_rounds_ % kBandwidthRounds] = rate;
  // Rounds that began once the peer had what Startup sent: earlier ones
  // still repair its overshoot, which says nothing of the path's rate now.
  if (filled_pipe_ && round_delivered_ >= startup_end_sent_ &&
      HeavyLoss(ack.delivered - round_delivered_ + (ack.lost - round_lost_), ack.lost - round_lost_)) {
    // Not random loss: the path takes less than we sent. The estimate
    // drops at once (not after the filter's window), by at most the beta a
    // loss-based sender uses, to no less than the round delivered.
    const double cut = std::max(rate, kHeavyLossBeta * bandwidth());
    for (double& b : bw_samples_) b = std::min(b, cut);
    bw_samples_[bw_rounds_ % kBandwidthRounds] = cut;
  }
  if (!filled_pipe_ && !app_limited) {
    if (bandwidth() >= full_bw_ * kFullBwGrowth) {
      full_bw_ = bandwidth();
      full_bw_rounds_ = 0;
    } else if (++full_bw_rounds_ >= kFullBwRounds) {
      FillPipe(ack);
    }
  }
  round_start_ = ack.now;
  round_end_sent_ = ack.sent;
  round_delivered_ = ack.delivered;
  round_lost_ = ack.lost;
}

void BbrModel::FillPipe(const BbrAck& ack) {
  filled_pipe_ = true;
  startup_end_sent_ = ack.sent;
}

bool BbrModel::HeavyLoss(uint64_t carried, uint64_t lost) const {
  return static_cast<double>(lost) > options_.heavy_loss * static_cast<double>(carried) &&
         lost >= static_cast<uint64_t>(options_.heavy_loss_segments) * mss_;
}

void BbrModel::EnterProbeBw(Clock::time_point now) {
  phase_ = Phase::kProbeBw;
  cycle_index_ = kFirstCycleIndex;
  cycle_start_ = now;
  lost_in_cycle_phase_ = false;
}

void BbrModel::UpdatePhase(const BbrAck& ack, uint64_t inflight) {
  const double bdp = Bdp();
  if (phase_ == Phase::kStartup && filled_pipe_) phase_ = Phase::kDrain;
  if (phase_ == Phase::kDrain && static_cast<double>(inflight) <= bdp) EnterProbeBw(ack.now);
  if (phase_ == Phase::kProbeBw && min_rtt_) {
    const bool full_length = ack.now - cycle_start_ > *min_rtt_;
    const double gain = kCycleGains[static_cast<size_t>(cycle_index_)];
    bool next = full_length;
    if (gain > 1) {
      next = full_length && (lost_in_cycle_phase_ || static_cast<double>(inflight) >= gain * bdp);
    } else if (gain < 1) {
      next = full_length || static_cast<double>(inflight) <= bdp;
    }
    if (next) {
      cycle_index_ = (cycle_index_ + 1) % kCycleLength;
      cycle_start_ = ack.now;
      lost_in_cycle_phase_ = false;
    }
  }

  if (phase_ != Phase::kProbeRtt && min_rtt_ &&
      (probe_rtt_due_ || ack.now - min_rtt_at_ > options_.min_rtt_window)) {
    probe_rtt_due_ = false;
    prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
    phase_ = Phase::kProbeRtt;
    probe_rtt_done_.reset();
  }
  if (phase_ == Phase::kProbeRtt) {
    const uint64_t small = static_cast<uint64_t>(options_.min_cwnd_segments) * mss_;
    if (!probe_rtt_done_ && inflight <= small) {
      // Our queue has drained: hold it there for a while and a round.
      probe_rtt_done_ = ack.now + options_.probe_rtt_duration;
      probe_rtt_round_ = round_count_;
    } else if (probe_rtt_done_ && ack.now >= *probe_rtt_done_ && round_count_ > probe_rtt_round_) {
      min_rtt_at_ = ack.now;
      cwnd_ = std::max(cwnd_, prior_cwnd_);
      prior_cwnd_ = 0;
      if (filled_pipe_) {
        EnterProbeBw(ack.now);
      } else {
        phase_ = Phase::kStartup;
      }
    }
  }
}

void BbrModel::UpdateCwnd(uint64_t acked) {
  const uint64_t min_cwnd = static_cast<uint64_t>(options_.min_cwnd_segments) * mss_;
  const uint64_t target = target_cwnd();
  uint64_t cwnd = cwnd_;
  if (phase_ == Phase::kProbeRtt) {
    cwnd = std::min(cwnd, min_cwnd);
  } else if (filled_pipe_) {
    cwnd = std::min(cwnd + acked, target);
  } else if (cwnd < target || Bdp() <= 0) {
    // Startup: grow by what was delivered (doubling per round) up to the
    // target, never cut.
    cwnd += acked;
  }
  cwnd = std::max(cwnd, min_cwnd);
  cwnd_ = static_cast<uint32_t>(std::min<uint64_t>(cwnd, std::numeric_limits<uint32_t>::max()));
}

void BbrModel::UpdatePacingRate() {
  const double bw = bandwidth();
  if (bw > 0) {
    const double rate = pacing_gain() * bw;
    // Startup never slows down on a low sample.
    if (filled_pipe_ || rate > pacing_rate_) pacing_rate_ = rate;
  } else if (min_rtt_) {
    pacing_rate_ = options_.startup_gain * cwnd_ / Seconds(*min_rtt_);
  }
}

void BbrModel::OnRetransmissionTimeout(const BbrAck& ack) {
  // Everything in flight is presumed lost: start again from one segment and
  // regrow by what is delivered. The bandwidth and RTT estimates stay.
  prior_cwnd_ = 0;
  cwnd_ = mss_;
  full_bw_ = 0;
  full_bw_rounds_ = 0;
  round_start_ = ack.now;
  round_end_sent_ = ack.sent;
  round_delivered_ = last_delivered_ = std::max(last_delivered_, ack.delivered);
  round_lost_ = ack.lost;
}

void BbrAppLimited::OnIdle(uint64_t sent) {
  if (mark_ == 0) {
    if (count_ == kMaxRanges) {
      // Never expected (a range lasts a round trip at least): the last one
      // reopens.
      ranges_[count_ - 1].end = std::numeric_limits<uint64_t>::max();
    } else {
      ranges_[count_++] = Range{sent, std::numeric_limits<uint64_t>::max()};
    }
  }
  mark_ = std::max<uint64_t>(sent, 1);
}

bool BbrAppLimited::OnAck(uint64_t delivered, uint64_t sent) {
  if (mark_ != 0 && delivered > mark_) {
    // The peer has everything that was in flight when the sender went idle.
    mark_ = 0;
    ranges_[count_ - 1].end = sent;
  }
  size_t gone = 0;
  while (gone < count_ && (ranges_[gone].end < delivered || ranges_[gone].end <= ranges_[gone].start)) ++gone;
  if (gone > 0) {
    std::copy(ranges_ + gone, ranges_ + count_, ranges_);
    count_ -= gone;
  }
  return count_ > 0 && ranges_[0].start < delivered && delivered <= ranges_[0].end;
}

}  // namespace kiv::mesh::netstack
