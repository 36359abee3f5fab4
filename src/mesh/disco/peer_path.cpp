/*
 * Decides where packets to one peer go by pinging its candidate addresses and trusting the one
 * that answers. Sends, heartbeats and CallMeMaybes lead to SendPing, which records each ping in
 * sent_; OnPong matches the answer against that record, may install best_, and extends
 * trust_until_. Public calls that can change the route end in Report, which compares it with
 * reported_ and emits an event on a change. The caller passes a clock that does not run backwards
 * and calls OnTimer by the time NextWakeup gives, or timeouts and lapsed trust go unnoticed.
 */
#include "mesh/disco/peer_path.h"

#include <algorithm>

namespace kiv::mesh::disco {
namespace {

TxId RandomTxId() {
  TxId tx;
  crypto::RandomBytes(tx);
  return tx;
}

// Scores the address range alone. The IPv6 points come on top of the range's points, so a
// unique-local IPv6 address gets 20 + 10 = 30, a private IPv4 address 20 and a public IPv4 address
// 0.
int AddressBonus(const AddrPort& a) {
  const auto& b = a.ip.bytes;
  int points = 0;
  if (a.ip.v6) {
    bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
    if (loopback) {
      points += 50;
    } else if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
      points += 30;
    } else if ((b[0] & 0xfe) == 0xfc) {
      points += 20;
    }
    points += 10;
  } else if (b[0] == 127) {
    points += 50;
  } else if (b[0] == 169 && b[1] == 254) {
    points += 30;
  } else if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
    points += 20;
  }
  return points;
}

}  // namespace

// Latency and address points add up, so a slower path can win: a private IPv4 address at 10 ms
// against a public one at 9 ms scores 20 to 100 - 90 = 10. The division only runs when the divisor
// is the larger latency, so two zero latencies never divide by zero.
bool BetterPath(const AddrPort& a, Duration a_latency, const AddrPort& b, Duration b_latency) {
  if (a == b) return false;
  int64_t a_points = 0, b_points = 0;
  int64_t al = a_latency.count(), bl = b_latency.count();
  if (al < bl) {
    a_points = 100 - al * 100 / bl;
  } else if (bl < al) {
    b_points = 100 - bl * 100 / al;
  }
  a_points += AddressBonus(a);
  b_points += AddressBonus(b);
  // One point is not enough to switch: 995 against 1000 gives 100 - 99 = 1, and b stays.
  if (a_points <= 1 && b_points == 0) return false;
  return a_points > b_points;
}

PeerPath::PeerPath(PathTimings timings, TxIdSource tx_ids)
    : timings_(timings), tx_ids_(tx_ids ? std::move(tx_ids) : TxIdSource(RandomTxId)) {}

std::optional<AddrPort> PeerPath::best() const {
  if (!best_) return std::nullopt;
  return best_->addr;
}

void PeerPath::SetDiscoKey(const crypto::PublicKey& disco_key, TimePoint now, Actions& out) {
  // Setting the same key again must not disturb a working path.
  if (disco_key == disco_key_) return;
  disco_key_ = disco_key;
  ForgetAll();
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    auto next = std::next(it);
    it->second.origins &= kFromNetmap;  // what the old key told us is void
    // Erasing directly is enough here, since ForgetAll has already cleared best_; elsewhere Remove
    // has to do it.
    if (it->second.origins == 0) candidates_.erase(it);
    it = next;
  }
  Report(now, out);
}

void PeerPath::SetEndpoints(const std::vector<AddrPort>& endpoints, TimePoint now, Actions& out) {
  // Dropping comes first so that the old endpoints make room under max_candidates. Endpoints in
  // both lists are kept with their ping history.
  DropOrigin(kFromNetmap, endpoints);
  for (const auto& ep : endpoints) AddCandidate(ep, kFromNetmap);
  Report(now, out);
}

Route PeerPath::OnSend(TimePoint now, Actions& out) {
  last_send_ = now;
  // Only an unarmed heartbeat is set, so steady sending does not keep pushing it back.
  if (!heartbeat_at_) heartbeat_at_ = now + timings_.heartbeat_interval;
  Route route;
  bool trusted = Trusted(now);
  if (best_) route.direct = best_->addr;
  route.derp = !trusted;
  if (!trusted) FullPing(now, true, out);
  Report(now, out);
  return route;
}

bool PeerPath::OnUdpPing(TimePoint now, const AddrPort& from, const TxId& tx_id, Actions& out) {
  if (disco_key_.IsZero()) return false;
  Candidate* c = AddCandidate(from, kFromPing);
  if (c == nullptr) return true;  // full: answer, but do not remember the sender
  // Updated before the duplicate check, so even a repeated ping keeps this candidate from ageing
  // out in FullPing.
  c->last_got_ping = now;
  if (c->last_got_ping_tx == tx_id) return false;
  c->last_got_ping_tx = tx_id;
  // The limit uses last_ping_back rather than last_ping, so a recent discovery ping does not hold
  // back this one.
  if (!Trusted(now) && (!c->last_ping_back || now - *c->last_ping_back >= timings_.ping_interval)) {
    c->last_ping_back = now;
    SendPing(from, now, out);
  }
  return true;
}

bool PeerPath::OnPong(TimePoint now, const TxId& tx_id, const AddrPort& from, Actions& out) {
  auto sent = sent_.find(tx_id);
  // On a wrong address the entry stays in sent_, so the pong from the right endpoint can still
  // match.
  if (sent == sent_.end() || sent->second.to != from) return false;
  Duration latency = now - sent->second.at;
  sent_.erase(sent);
  auto cand = candidates_.find(from);
  if (cand == candidates_.end()) return false;  // forgotten since we pinged it
  cand->second.latency = latency;
  if (!best_ || !Trusted(now) || BetterPath(from, latency, best_->addr, best_->latency)) {
    best_ = Best{from, latency};
  }
  // True for a path just installed and for a pong from the current one. A pong from a losing
  // endpoint only updates that candidate's latency and must not extend trust in another path.
  if (best_->addr == from) {
    best_->latency = latency;
    trust_until_ = now + timings_.trust_duration;
  }
  Report(now, out);
  return true;
}

void PeerPath::OnCallMeMaybe(TimePoint now, const std::vector<AddrPort>& endpoints, Actions& out) {
  if (disco_key_.IsZero()) return;
  std::vector<AddrPort> usable;
  for (const auto& ep : endpoints) {
    if (!ep.IsV6LinkLocal() && ep.port != 0) usable.push_back(ep);
  }
  DropOrigin(kFromCallMeMaybe, usable);
  for (const auto& ep : usable) AddCandidate(ep, kFromCallMeMaybe);
  // With last_ping cleared, the interval check in FullPing passes for every candidate, whatever
  // its origin.
  for (auto& [addr, c] : candidates_) c.last_ping.reset();
  FullPing(now, false, out);
  Report(now, out);
}

void PeerPath::OnTimer(TimePoint now, Actions& out) {
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (now - it->second.at < timings_.ping_timeout) {
      ++it;
      continue;
    }
    out.events.push_back({PathEvent::Kind::kPingTimedOut, it->second.to, {}});
    // A lost ping alone does not drop a trusted path. With the default timings, a pong at 0 s
    // gives trust until 6.5 s; a ping sent at 3 s times out at 8 s, and if no other pong came, the
    // path goes.
    if (best_ && best_->addr == it->second.to && !Trusted(now)) best_.reset();
    it = sent_.erase(it);
  }
  if (heartbeat_at_ && now >= *heartbeat_at_) Heartbeat(now, out);
  Report(now, out);
}

std::optional<TimePoint> PeerPath::NextWakeup() const {
  std::optional<TimePoint> next = heartbeat_at_;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [tx, s] : sent_) consider(s.at + timings_.ping_timeout);
  // Needed only while a direct path is reported, so that Report can announce its end. After that
  // trust_until_ lies in the past and would cause constant wakeups.
  if (reported_) consider(trust_until_);
  return next;
}

void PeerPath::NoteBadEndpoint(const AddrPort& addr, TimePoint now, Actions& out) {
  auto it = candidates_.find(addr);
  // The candidate itself stays, so later discovery can ping it again.
  if (it != candidates_.end()) it->second.latency.reset();
  if (best_ && best_->addr == addr) best_.reset();
  Report(now, out);
}

void PeerPath::Reset(TimePoint now, Actions& out) {
  ForgetAll();
  Report(now, out);
}

void PeerPath::SendPing(const AddrPort& to, TimePoint now, Actions& out) {
  TxId tx = tx_ids_();
  // An id reused while its earlier ping is pending would overwrite that entry, so tx_ids_ must
  // give distinct ids.
  sent_[tx] = SentPing{to, now};
  if (auto it = candidates_.find(to); it != candidates_.end()) it->second.last_ping = now;
  out.pings.push_back({to, tx});
}

void PeerPath::FullPing(TimePoint now, bool call_me_maybe, Actions& out) {
  if (disco_key_.IsZero()) return;  // a peer without disco cannot answer
  last_full_ping_ = now;
  bool sent_any = false;
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    auto next = std::next(it);
    Candidate& c = it->second;
    // Only the ping origin expires; a candidate also known from the netmap or a CallMeMaybe stays.
    if ((c.origins & kFromPing) && c.last_got_ping && now - *c.last_got_ping > timings_.ping_learned_lifetime) {
      c.origins &= ~kFromPing;
      if (c.origins == 0) {
        Remove(it);
        it = next;
        continue;
      }
    }
    if (!c.last_ping || now - *c.last_ping >= timings_.ping_interval) {
      SendPing(it->first, now, out);
      sent_any = true;
    }
    it = next;
  }
  if (call_me_maybe && sent_any && has_home_derp_) out.call_me_maybe = true;
}

void PeerPath::Heartbeat(TimePoint now, Actions& out) {
  // Cleared first so that the idle return leaves the heartbeat unarmed until the next OnSend.
  heartbeat_at_.reset();
  if (!last_send_ || now - *last_send_ > timings_.session_active_timeout) return;  // idle: stop
  if (best_) SendPing(best_->addr, now, out);
  // SendPing has just stamped the path's last_ping, so with a positive ping interval the full ping
  // skips that endpoint.
  if (WantFullPing(now)) FullPing(now, true, out);
  heartbeat_at_ = now + timings_.heartbeat_interval;
}

bool PeerPath::WantFullPing(TimePoint now) const {
  if (!best_ || !last_full_ping_) return true;
  if (!Trusted(now)) return true;
  if (best_->latency <= timings_.good_enough_latency) return false;
  return now - *last_full_ping_ >= timings_.upgrade_interval;
}

void PeerPath::DropOrigin(uint8_t origin, const std::vector<AddrPort>& keep) {
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    auto next = std::next(it);
    if ((it->second.origins & origin) && std::find(keep.begin(), keep.end(), it->first) == keep.end()) {
      // Origins are bits: a candidate from netmap and ping has 1 | 4 = 5, and losing the netmap
      // leaves 4, so it stays.
      it->second.origins &= ~origin;
      if (it->second.origins == 0) Remove(it);
    }
    it = next;
  }
}

void PeerPath::Remove(std::map<AddrPort, Candidate>::iterator it) {
  // Keeps the rule that best_ names an existing candidate.
  if (best_ && best_->addr == it->first) best_.reset();
  candidates_.erase(it);
}

PeerPath::Candidate* PeerPath::AddCandidate(const AddrPort& addr, uint8_t origin) {
  auto it = candidates_.find(addr);
  if (it == candidates_.end()) {
    // The limit stops new addresses only; a known one still gains the origin when the map is full.
    if (candidates_.size() >= timings_.max_candidates) return nullptr;
    it = candidates_.emplace(addr, Candidate{}).first;
  }
  it->second.origins |= origin;
  return &it->second;
}

// Keeps the candidates and their origins but makes them due for a ping at once. Clearing sent_
// makes late pongs to old pings count for nothing. last_got_ping stays, because FullPing needs it
// to expire learned addresses.
void PeerPath::ForgetAll() {
  best_.reset();
  sent_.clear();
  trust_until_ = {};
  last_full_ping_.reset();
  for (auto& [addr, c] : candidates_) {
    c.last_ping.reset();
    c.latency.reset();
    c.last_got_ping_tx.reset();
    c.last_ping_back.reset();
  }
}

void PeerPath::Report(TimePoint now, Actions& out) {
  std::optional<AddrPort> now_direct;
  if (Trusted(now)) now_direct = best_->addr;
  // Latency changes on the same path are not reported, and neither is DERP at the start, when
  // reported_ is still empty.
  if (now_direct == reported_) return;
  reported_ = now_direct;
  if (now_direct) {
    out.events.push_back({PathEvent::Kind::kDirect, *now_direct, best_->latency});
  } else {
    out.events.push_back({PathEvent::Kind::kDerp, {}, {}});
  }
}

}  // namespace kiv::mesh::disco
