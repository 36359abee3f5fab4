/*
 * Meters outgoing packets with a bucket of byte tokens placed in front of a queue. A packet goes
 * straight to the callback while nothing is queued and the balance is positive; otherwise it waits
 * for a later release, so order is kept. Sending, releasing and changing the rate all bring the
 * balance up to the caller's time first.
 */
#include "mesh/netstack/tx_pacer.h"

#include <algorithm>

namespace kiv::mesh::netstack {

namespace {

constexpr size_t kMaxSpareBuffers = 256;

}  // namespace

double TcpPacingRate(uint32_t cwnd, uint32_t ssthresh, uint32_t snd_wnd, double srtt_seconds) {
  if (srtt_seconds <= 0) return 0;
  // For example, cwnd 20000, ssthresh 30000, snd_wnd 10000 and 0.1 s give gain 1.2, because 20000
  // is not below 15000, and so 120000 bytes a second.
  const double window = std::min(cwnd, snd_wnd);
  // Slow start doubles the window every round trip: pace at twice the
  // current rate so the window, not the pacer, sets the pace.
  const double gain = cwnd < ssthresh / 2 ? 2.0 : 1.2;
  return gain * window / srtt_seconds;
}

TxPacer::TxPacer(TxPacerOptions options) : options_(options), tokens_(static_cast<double>(options.min_burst_bytes)) {}

double TxPacer::Capacity() const {
  const double in_burst_time = rate_ * std::chrono::duration<double>(options_.burst_time).count();
  return std::max(static_cast<double>(options_.min_burst_bytes), in_burst_time);
}

void TxPacer::Refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    at_ = now;
    tokens_ = Capacity();
    return;
  }
  if (now > at_) {
    tokens_ += rate_ * std::chrono::duration<double>(now - at_).count();
    at_ = now;
  }
  tokens_ = std::min(tokens_, Capacity());
}

void TxPacer::SetRate(double bytes_per_second, Clock::time_point now) {
  // Time already elapsed must be credited at the old rate before the new one takes over.
  Refill(now);
  rate_ = std::max(0.0, bytes_per_second);
  tokens_ = std::min(tokens_, Capacity());
}

void TxPacer::Send(std::span<const uint8_t> packet, Clock::time_point now, const SendFn& send) {
  Refill(now);
  // Any positive balance admits a whole packet: 100 tokens and 1280 bytes leave -1180, a debt that
  // later packets wait out.
  if (queue_.empty() && (rate_ == 0 || tokens_ > 0)) {
    tokens_ -= static_cast<double>(packet.size());
    send(packet);
    return;
  }
  std::vector<uint8_t> buf;
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  buf.assign(packet.begin(), packet.end());
  queued_bytes_ += buf.size();
  queue_.push_back(std::move(buf));
  if (queued_bytes_ > options_.max_queued_bytes) {
    // Far behind the windows: the rate is wrong, not the link.
    rate_ = 0;
    // With the rate at 0 this empties the queue, and pacing stays off until the next SetRate.
    Release(now, send);
  }
}

std::optional<TxPacer::Clock::time_point> TxPacer::Release(Clock::time_point now, const SendFn& send) {
  Refill(now);
  while (!queue_.empty() && (rate_ == 0 || tokens_ > 0)) {
    std::vector<uint8_t> buf = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= buf.size();
    tokens_ -= static_cast<double>(buf.size());
    send(buf);
    if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(buf));
  }
  if (queue_.empty()) return std::nullopt;
  // Tokens are negative or zero here: due once they are positive again.
  const double wait = (1.0 - tokens_) / rate_;
  // The rate is nonzero here, since a zero rate would have emptied the queue above.
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

void TxPacer::Clear() {
  queue_.clear();
  queued_bytes_ = 0;
}

}  // namespace kiv::mesh::netstack
