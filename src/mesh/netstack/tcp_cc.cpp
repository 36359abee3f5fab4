#include "mesh/netstack/tcp_cc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "kiv_lwip_hooks.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace kiv::mesh::netstack {

namespace {

using Clock = std::chrono::steady_clock;

// One connection: its model, lwIP's wrapping counters as 64-bit totals, and
// the RTT probe (one segment of new data timed at a time, as lwIP itself
// does, but in the clock's resolution and from when it really left).
//
// "Sent" counts what has left the interface, not what lwIP has handed to
// the pacer: lwIP's window covers the pacer's queue too, and the model
// must see what is in the network (Drain and ProbeRTT wait for it to
// empty; a round is a round trip on the wire).
struct TcpCcState {
  explicit TcpCcState(const tcp_pcb* pcb)
      : model(pcb->mss, pcb->cwnd),
        // Bytes below lastack were delivered: the count starts from there.
        released_high(pcb->lastack - pcb->cc_delivered) {}

  BbrModel model;
  uint32_t released_high;  // the end of the highest data that left
  uint64_t released = 0;
  uint32_t delivered_raw = 0, lost_raw = 0;
  uint64_t delivered = 0, lost = 0;
  // Retransmissions of loss recovery that have left the interface, kept
  // equal to `lost` outside recovery: lost - this is what waits to go again.
  uint64_t repair_left = 0;
  BbrAppLimited app_limited;
  // The application's data waited for room in the send buffer since its
  // last write.
  bool buffer_full = false;

  uint64_t traced_round = 0;
  uint64_t traced_delivered = 0;
  Clock::time_point traced_at{};
  bool probing = false;
  uint32_t probe_end = 0;
  Clock::time_point probe_at{};
};

u8_t ext_arg_id = 0;

// KIV_TCP_CC_TRACE=1: one line per connection and round on stderr (for
// benchmarks; a round is about a round trip).
const bool kTrace = [] {
  const char* v = std::getenv("KIV_TCP_CC_TRACE");
  return v != nullptr && *v == '1';
}();

void Trace(TcpCcState& s, const tcp_pcb* pcb, const BbrAck& ack, const char* what) {
  static const Clock::time_point kStart = Clock::now();
  const BbrModel& m = s.model;
  // What the peer received since the previous line, as a rate.
  const double since = std::chrono::duration<double>(ack.now - s.traced_at).count();
  const double got = since > 0 && s.traced_at != Clock::time_point{}
                         ? static_cast<double>(ack.delivered - s.traced_delivered) / since / 1e6
                         : 0;
  s.traced_delivered = ack.delivered;
  s.traced_at = ack.now;
  std::fprintf(
      stderr,
      "tcp_cc %5u %8.3f %-5s round %4llu phase %d bw %7.2f MB/s got %7.2f MB/s min_rtt %6.2f ms cwnd %8u "
      "pacing %7.2f MB/s inflight %8llu repair %8llu lost %8llu lwip cwnd %u ssthresh %u snd_wnd %u unacked %u "
      "sndbuf free %u%s\n",
      pcb->local_port, std::chrono::duration<double>(ack.now - kStart).count(), what,
      static_cast<unsigned long long>(m.rounds()), static_cast<int>(m.phase()), m.bandwidth() / 1e6, got,
      m.min_rtt() ? std::chrono::duration<double, std::milli>(*m.min_rtt()).count() : -1.0, m.cwnd(),
      m.pacing_rate() / 1e6, static_cast<unsigned long long>(ack.sent - ack.delivered),
      static_cast<unsigned long long>(ack.repair_queued), static_cast<unsigned long long>(ack.lost),
      static_cast<unsigned>(pcb->cwnd), static_cast<unsigned>(pcb->ssthresh), static_cast<unsigned>(pcb->snd_wnd),
      static_cast<unsigned>(pcb->snd_nxt - pcb->lastack), static_cast<unsigned>(pcb->snd_buf),
      ack.app_limited ? " app-limited" : "");
}

void DestroyState(u8_t, void* data) { delete static_cast<TcpCcState*>(data); }

const tcp_ext_arg_callbacks kCallbacks = {DestroyState, nullptr};

TcpCcState* StateOf(const tcp_pcb* pcb) { return static_cast<TcpCcState*>(tcp_ext_arg_get(pcb, ext_arg_id)); }

TcpCcState* MakeState(tcp_pcb* pcb) {
  if (TcpCcState* s = StateOf(pcb)) return s;
  auto* s = new TcpCcState(pcb);
  tcp_ext_arg_set_callbacks(pcb, ext_arg_id, &kCallbacks);
  tcp_ext_arg_set(pcb, ext_arg_id, s);
  return s;
}

BbrAck Totals(TcpCcState& s, const tcp_pcb* pcb, Clock::time_point now) {
  s.delivered += static_cast<uint32_t>(pcb->cc_delivered - s.delivered_raw);
  s.delivered_raw = pcb->cc_delivered;
  s.lost += static_cast<uint32_t>(pcb->cc_lost - s.lost_raw);
  s.lost_raw = pcb->cc_lost;
  // Out of recovery (it ended, or a timeout replaced it) nothing waits for
  // a repair.
  if ((pcb->flags & TF_INFR) == 0 || s.repair_left > s.lost) s.repair_left = s.lost;
  BbrAck ack;
  ack.now = now;
  ack.sent = s.released;
  ack.delivered = s.delivered;
  ack.lost = s.lost;
  ack.repair_queued = s.lost - s.repair_left;
  // What lwIP has sent, counting what waits in the pacer: marking follows
  // lwIP's sending, as Linux's marks what leaves TCP (before the qdisc).
  const uint64_t handed =
      s.released + (TCP_SEQ_GT(pcb->snd_nxt, s.released_high) ? pcb->snd_nxt - s.released_high : 0);
  ack.app_limited = s.app_limited.OnAck(s.delivered, handed);
  return ack;
}

void OnLwipEvent(tcp_pcb* pcb, u8_t event) {
  if (pcb->state < ESTABLISHED) return;
  TcpCcState* s = MakeState(pcb);
  const BbrAck ack = Totals(*s, pcb, Clock::now());
  switch (event) {
    case TCP_CC_EVENT_ACK:
      s->model.OnAck(ack);
      break;
    case TCP_CC_EVENT_RTO:
      s->model.OnRetransmissionTimeout(ack);
      break;
    case TCP_CC_EVENT_RECOVERY:
    default:
      // A loss: recovery repairs it within the model's window.
      break;
  }
  if (kTrace && (event != TCP_CC_EVENT_ACK || s->model.rounds() != s->traced_round)) {
    s->traced_round = s->model.rounds();
    Trace(*s, pcb, ack, event == TCP_CC_EVENT_ACK ? "ack" : event == TCP_CC_EVENT_RTO ? "rto" : "loss");
  }
  constexpr uint32_t kMaxWindow = std::numeric_limits<tcpwnd_size_t>::max();
  const uint32_t floor = pcb->mss;
  pcb->cwnd = static_cast<tcpwnd_size_t>(std::clamp(s->model.cwnd(), floor, kMaxWindow));
  pcb->ssthresh = static_cast<tcpwnd_size_t>(std::clamp(s->model.cwnd(), 2 * floor, kMaxWindow));
}

}  // namespace

void InstallTcpCongestionControl() {
  ext_arg_id = tcp_ext_arg_alloc_id();
  kiv_lwip_set_tcp_cc(&OnLwipEvent);
}

const BbrModel* TcpCcModel(const tcp_pcb* pcb) {
  const TcpCcState* s = StateOf(pcb);
  return s != nullptr ? &s->model : nullptr;
}

void TcpCcOnSegmentSent(tcp_pcb* pcb, uint32_t seq, uint32_t len, Clock::time_point now) {
  if (len == 0 || pcb->state < ESTABLISHED) return;
  TcpCcState* s = MakeState(pcb);
  const uint32_t end = seq + len;
  if (TCP_SEQ_LT(seq, s->released_high) && (pcb->flags & TF_INFR) != 0) {
    // A repair in loss recovery left (the part of it that had left before).
    s->repair_left += TCP_SEQ_LT(end, s->released_high) ? len : s->released_high - seq;
  }
  if (TCP_SEQ_GT(end, s->released_high)) {
    if (!s->probing) {
      s->probing = true;
      s->probe_end = end;
      s->probe_at = now;
    }
    s->released += end - s->released_high;
    s->released_high = end;
  } else if (s->probing && TCP_SEQ_LT(seq, s->probe_end)) {
    // The timed data went again: its ACK could answer either copy.
    s->probing = false;
  }
}

void TcpCcOnWrite(tcp_pcb* pcb, bool host_queue_empty) {
  if (pcb->state < ESTABLISHED) return;
  TcpCcState* s = MakeState(pcb);
  const bool buffer_full = std::exchange(s->buffer_full, false);
  if (buffer_full || !host_queue_empty || tcp_sndbuf(pcb) < pcb->mss) return;
  uint32_t unsent = 0;
  for (const tcp_seg* seg = pcb->unsent; seg != nullptr && unsent < pcb->mss; seg = seg->next) unsent += seg->len;
  if (unsent >= pcb->mss) return;
  const BbrAck ack = Totals(*s, pcb, Clock::now());
  const uint64_t inflight = ack.sent - std::min(ack.sent, ack.delivered);
  // The window, the peer's window or a repair holds the connection back.
  if (inflight + pcb->mss >= s->model.cwnd() || ack.repair_queued > 0 ||
      (pcb->snd_nxt - pcb->lastack) + pcb->mss > pcb->snd_wnd) {
    return;
  }
  // The pacer is empty: everything lwIP sent has left.
  s->app_limited.OnIdle(ack.sent);
}

void TcpCcOnSendBufferFull(tcp_pcb* pcb) {
  if (pcb->state < ESTABLISHED) return;
  MakeState(pcb)->buffer_full = true;
}

void TcpCcOnAckArrived(tcp_pcb* pcb, uint32_t ackno, Clock::time_point now) {
  TcpCcState* s = StateOf(pcb);
  if (s == nullptr || !s->probing || !TCP_SEQ_GEQ(ackno, s->probe_end)) return;
  s->probing = false;
  s->model.OnRttSample(now - s->probe_at, now);
}

}  // namespace kiv::mesh::netstack
