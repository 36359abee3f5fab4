/*
 * Picks, for each outgoing WireGuard datagram, a direct UDP address or the DERP relay, and runs
 * the disco and STUN exchanges that find such addresses. Each peer's PeerPath decides the route
 * and fills an Actions, which Carry turns into pings, CallMeMaybes and log lines. STUN answers
 * feed the advertised endpoint list, and a CallMeMaybe is held back while that list is in doubt.
 * Timed work runs in RunTimers, a round hook that Create installs together with the UDP handler.
 */
#include "mesh/direct_paths.h"

#include <algorithm>

#include "mesh/derp/wireguard_transport.h"
#include "mesh/disco/envelope.h"
#include "mesh/disco/path_log.h"

namespace kiv::mesh {

namespace {

constexpr std::string_view kUdpScheme = "udp:";

std::string UdpEndpoint(const disco::AddrPort& a) { return std::string(kUdpScheme) + a.ToString(); }

}  // namespace

// stun_probe_ and tracker_ are built from opts_, so opts_ has to be declared before them in the
// class.
DirectPaths::DirectPaths(Loop& loop, derp::DerpTransport& derp, Options options)
    : loop_(loop),
      derp_(derp),
      opts_(std::move(options)),
      stun_probe_(opts_.stun),
      tracker_(opts_.endpoint_lifetime) {}

Result<std::unique_ptr<DirectPaths>> DirectPaths::Create(Loop& loop, derp::DerpTransport& derp, Options options,
                                                         uint16_t port) {
  std::unique_ptr<DirectPaths> d(new DirectPaths(loop, derp, std::move(options)));
  // Bound on the calling thread, so the socket lives in its network namespace.
  auto udp = UdpTransport::Bind(loop, "[::]:" + std::to_string(port));
  // A host where the IPv6 wildcard cannot be bound still gets an IPv4 socket; only a second
  // failure is returned.
  if (!udp.ok()) udp = UdpTransport::Bind(loop, "0.0.0.0:" + std::to_string(port));
  if (!udp.ok()) return Error::Wrap(udp.error(), "direct paths");
  d->udp_ = std::move(*udp);
  d->fixed_port_ = port;
  d->keyring_ = std::make_unique<disco::Keyring>(d->opts_.disco_private);
  DirectPaths* self = d.get();
  // Both callbacks hold a raw pointer and are installed last, because OnUdp and RunTimers need
  // udp_ and keyring_ to exist.
  loop.RunSync([self, &loop] {
    self->udp_->Start([self](std::span<const uint8_t> datagram, const std::string& from) { self->OnUdp(datagram, from); });
    self->hook_ = loop.AddRoundHook([self] { return self->RunTimers(); });
  });
  return d;
}

DirectPaths::~DirectPaths() {
  // The hook calls into this object, so it is removed before any member is destroyed.
  if (hook_) loop_.RemoveRoundHook(hook_);
}

DirectPaths::PeerState* DirectPaths::FindByNode(const crypto::PublicKey& node_key) {
  auto it = peers_.find(node_key);
  return it == peers_.end() ? nullptr : it->second.get();
}

// State of peers that stay is moved into the new map, so their path and last pong survive an
// update. Peers absent from the list go away with the old map.
void DirectPaths::SetPeers(const std::vector<DirectPeer>& peers) {
  const auto now = disco::Clock::now();
  std::vector<disco::PeerKeys> keys;
  std::map<crypto::PublicKey, std::unique_ptr<PeerState>> next;
  for (const auto& p : peers) {
    // A peer with a zero disco key still gets a map entry, but the keyring is not told of it.
    if (!p.disco_key.IsZero()) keys.push_back({p.node_key, p.disco_key});
    auto it = peers_.find(p.node_key);
    std::unique_ptr<PeerState> st;
    if (it != peers_.end()) {
      st = std::move(it->second);
    } else {
      st = std::make_unique<PeerState>(PeerState{p, disco::PeerPath(opts_.timings), std::nullopt, false});
    }
    st->info = p;
    disco::Actions actions;
    st->path.SetDiscoKey(p.disco_key, now, actions);
    st->path.SetEndpoints(p.endpoints, now, actions);
    st->path.SetHasHomeDerp(p.has_home_derp);
    next[p.node_key] = std::move(st);
    Carry(*next[p.node_key], actions);
  }
  peers_ = std::move(next);
  keyring_->SetPeers(keys);
}

void DirectPaths::SetLocalEndpoints(std::vector<disco::AddrPort> local) { local_ = std::move(local); }

// STUN results come first. A local address that is already among them is not repeated and keeps
// the type it has there.
std::vector<OwnEndpoint> DirectPaths::Endpoints() const {
  std::vector<OwnEndpoint> out = advertised_;
  for (const auto& a : local_) {
    if (std::none_of(out.begin(), out.end(), [&](const OwnEndpoint& e) { return e.addr == a; })) {
      out.push_back({a, OwnEndpoint::kLocal});
    }
  }
  return out;
}

void DirectPaths::Stun(std::vector<netcheck::ProbeSet> plan) {
  stun_plan_ = std::move(plan);
  StartStunRound(disco::Clock::now());
}

void DirectPaths::StartStunRound(disco::TimePoint now) {
  if (stun_round_open_) FinishStunRound(now);  // what the last round learned still counts
  // An empty plan therefore closes an open round and starts no new one.
  if (stun_plan_.empty()) return;
  stun_probe_.Start(now, stun_plan_);
  stun_round_open_ = true;
  SendDueStun(now);
}

void DirectPaths::SendDueStun(disco::TimePoint now) {
  // Sends just the requests that are due by now; RunTimers calls again for the later ones.
  for (const auto& s : stun_probe_.Due(now)) SendUdp(s.to, netcheck::BindingRequest(s.tx));
}

void DirectPaths::UpdateAdvertised(disco::TimePoint now) {
  const netcheck::AddressReport& r = stun_probe_.report();
  std::vector<OwnEndpoint> found;
  for (const auto& a : r.GlobalAddrs()) found.push_back({a, OwnEndpoint::kStun});
  // Behind a NAT that maps per destination the STUN port is useless to a
  // peer; someone who fixed our port may have forwarded it on the router.
  if (r.mapping_varies == true && fixed_port_ != 0 && r.global_v4) {
    disco::AddrPort forwarded{r.global_v4->ip, fixed_port_};
    if (std::none_of(found.begin(), found.end(), [&](const OwnEndpoint& e) { return e.addr == forwarded; })) {
      found.push_back({forwarded, OwnEndpoint::kStun4LocalPort});
    }
  }
  std::vector<OwnEndpoint> next = tracker_.Update(now, found);
  // Compared as sets, so a list that only changed its order is stored without telling the owner.
  std::set<OwnEndpoint> before(advertised_.begin(), advertised_.end()), after(next.begin(), next.end());
  if (before == after) {
    advertised_ = std::move(next);
    return;
  }
  if (opts_.log && !advertised_.empty() && !next.empty() && advertised_.front().addr != next.front().addr) {
    opts_.log("our address as STUN sees it moved: " + advertised_.front().addr.ToString() + " -> " +
              next.front().addr.ToString());
  }
  advertised_ = std::move(next);
  if (opts_.on_endpoints_changed) opts_.on_endpoints_changed();
}

void DirectPaths::FinishStunRound(disco::TimePoint now) {
  stun_round_open_ = false;
  UpdateAdvertised(now);  // drops what has not been seen for too long
  const netcheck::AddressReport& r = stun_probe_.report();
  // The NAT verdict is reported apart from the list, so a change in it calls on_endpoints_changed
  // even when UpdateAdvertised found the same endpoints.
  if (r.mapping_varies == mapping_varies_) return;
  mapping_varies_ = r.mapping_varies;
  if (opts_.log && mapping_varies_) {
    std::string seen;
    for (const auto& [region, addr] : r.seen_by) {
      if (addr.ip.v6) continue;
      seen += (seen.empty() ? "" : ", ") + std::string("region ") + std::to_string(region) + " sees " + addr.ToString();
    }
    opts_.log(*mapping_varies_ ? "our NAT maps us per destination: " + seen
                               : "our NAT maps us the same for every destination: " + seen);
  }
  if (opts_.on_endpoints_changed) opts_.on_endpoints_changed();
}

bool DirectPaths::EndpointsFresh(disco::TimePoint now) const {
  if (stun_plan_.empty()) return true;  // nothing to ask: the list is what it is
  // One answer makes the list fresh for opts_.endpoints_fresh, unless a path has failed since:
  // that sets endpoints_suspect_ until the next answer.
  return stun_answered_ && now - *stun_answered_ < opts_.endpoints_fresh && !endpoints_suspect_;
}

void DirectPaths::Restun(disco::TimePoint now) {
  // Many failing paths may ask at once, so repeats are spaced by restun_wait. Rounds begun through
  // Stun do not set stun_asked_ and do not count here.
  if (stun_plan_.empty() || (stun_asked_ && now - *stun_asked_ < opts_.restun_wait)) return;
  stun_asked_ = now;
  if (opts_.log) opts_.log("asking STUN again for our address");
  StartStunRound(now);
}

void DirectPaths::SendCallMeMaybe(const PeerState& peer) {
  disco::CallMeMaybe cmm;
  for (const auto& e : Endpoints()) cmm.endpoints.push_back(e.addr);
  SendDisco(peer, cmm, std::nullopt);
}

void DirectPaths::FlushCallMeMaybes() {
  // The deadline and the set are emptied before sending, so a message held later starts a deadline
  // of its own.
  held_until_.reset();
  auto held = std::move(held_call_me_maybe_);
  held_call_me_maybe_.clear();
  for (const auto& key : held) {
    // Keys are held instead of pointers, so a peer that SetPeers removed in the meantime is simply
    // skipped.
    if (PeerState* st = FindByNode(key)) SendCallMeMaybe(*st);
  }
}

void DirectPaths::Send(const crypto::PublicKey& peer, const std::string& endpoint,
                       std::span<const uint8_t> datagram) {
  PeerState* st = FindByNode(peer);
  if (!st) {
    // A cookie reply to a sender we cannot name goes back where it came from.
    if (endpoint.starts_with(kUdpScheme)) {
      if (auto a = disco::AddrPort::Parse(std::string_view(endpoint).substr(kUdpScheme.size()))) SendUdp(*a, datagram);
    } else if (auto region = derp::DerpTransport::ParseEndpoint(endpoint)) {
      (void)derp_.SendToPeer(*region, derp::ToDerpKey(peer), datagram);
    }
    return;
  }
  disco::Actions actions;
  const auto now = disco::Clock::now();
  disco::Route route = st->path.OnSend(now, actions);
  // Doubt applies while PeerPath still says direct only but pongs are overdue. With a 3 s
  // heartbeat it starts once the last pong is more than 3 * 4 / 3 = 4 s old; without a pong so far
  // there is no doubt.
  const bool doubt = route.direct && !route.derp && st->last_pong &&
                     now - *st->last_pong > opts_.timings.heartbeat_interval * 4 / 3;
  // Logging and the STUN request happen only on the change; the relay copies below continue as
  // long as the doubt does.
  if (doubt != st->doubting) {
    st->doubting = doubt;
    if (doubt && opts_.log) {
      opts_.log("path to " + st->info.name + ": " + route.direct->ToString() + " stopped answering; copies go via DERP region " +
                std::to_string(st->info.derp_region));
    }
    if (doubt) {
      // Our NAT may have moved us to another port: the peer then needs our
      // new address before the path can come back.
      endpoints_suspect_ = true;
      Restun(now);
    }
  }
  if (route.direct) SendUdp(*route.direct, datagram);
  // The peer may get a datagram twice when both ways are used; WireGuard's replay check discards
  // the second copy.
  if (route.derp || !route.direct || doubt) SendDerp(*st, datagram);
  Carry(*st, actions);
}

void DirectPaths::SendUdp(const disco::AddrPort& to, std::span<const uint8_t> datagram) {
  // OnUdp tests the same set, so a blocked address is cut off in both directions.
  if (blocked_.count(to)) return;
  udp_->Send({}, UdpEndpoint(to), datagram);
}

void DirectPaths::SendDerp(const PeerState& peer, std::span<const uint8_t> datagram) {
  // WireguardTransport semantics: a datagram that cannot be queued is lost.
  (void)derp_.SendToPeer(peer.info.derp_region, derp::ToDerpKey(peer.info.node_key), datagram);
}

// Without a UDP address the message goes through the peer's DERP region.
void DirectPaths::SendDisco(const PeerState& peer, const disco::Message& m,
                            const std::optional<disco::AddrPort>& udp_to) {
  auto sealed = keyring_->Seal(peer.info.disco_key, m);
  if (!sealed.ok()) return;
  if (udp_to) {
    SendUdp(*udp_to, *sealed);
  } else {
    SendDerp(peer, *sealed);
  }
}

void DirectPaths::Carry(PeerState& peer, disco::Actions& actions) {
  for (const auto& p : actions.pings) {
    SendDisco(peer, disco::Ping{p.tx_id, opts_.node_public, 0}, p.to);
  }
  const auto now = disco::Clock::now();
  // Has to run before the CallMeMaybe test: when one Actions holds both a lost path and a
  // CallMeMaybe, the message must already find the endpoints suspect and wait for STUN.
  for (const auto& e : actions.events) {
    // A direct path lost its trust: its heartbeats went unanswered.
    if (e.kind == disco::PathEvent::Kind::kDerp) {
      endpoints_suspect_ = true;
      Restun(now);
    }
  }
  if (actions.call_me_maybe) {
    if (EndpointsFresh(now)) {
      SendCallMeMaybe(peer);
    } else {
      held_call_me_maybe_.insert(peer.info.node_key);
      // The first held message sets the deadline and later ones join it, so a stream of them
      // cannot put off the flush.
      if (!held_until_) held_until_ = now + opts_.restun_wait;
      Restun(now);
    }
  }
  if (opts_.log) {
    for (const auto& e : actions.events) opts_.log(disco::DescribePathEvent(peer.info.name, e, peer.info.derp_region));
  }
  // Emptied so that a caller reusing the object cannot send the same things twice.
  actions = {};
}

void DirectPaths::OnUdp(std::span<const uint8_t> datagram, const std::string& from) {
  // Cuts the four characters of the scheme; the min keeps substr from throwing on a shorter
  // string.
  auto addr = disco::AddrPort::Parse(std::string_view(from).substr(std::min(from.size(), kUdpScheme.size())));
  if (addr && blocked_.count(*addr)) return;
  if (disco::LooksLikeDisco(datagram)) {
    // Without a source address there is nowhere to answer and no path to confirm, so the message
    // is dropped. Disco never goes on to deliver.
    if (addr) OnDisco(datagram, disco::Source::Udp(*addr));
    return;
  }
  if (netcheck::LooksLikeStun(datagram) && datagram[1] == 0x01) {
    // A STUN response (class bits in byte 1). WireGuard's byte 1 is always
    // zero, so a data packet whose receiver index happens to equal the
    // magic cookie is not taken for one. STUN never reaches WireGuard.
    auto r = netcheck::ParseBindingResponse(datagram);
    if (!r) return;
    // An IPv6 address contains colons, so it needs brackets to set the port apart.
    auto seen = disco::AddrPort::Parse(r->ip.find(':') != std::string::npos
                                           ? "[" + r->ip + "]:" + std::to_string(r->port)
                                           : r->ip + ":" + std::to_string(r->port));
    const auto now = disco::Clock::now();
    if (!seen || !stun_probe_.OnAnswer(now, r->tx, *seen)) return;  // not this round's
    // The order counts: the answer clears the doubt and updates the list first, so the
    // CallMeMaybes flushed below carry the new addresses. One answer is enough to release them.
    stun_answered_ = now;
    endpoints_suspect_ = false;
    UpdateAdvertised(now);
    if (stun_round_open_ && !stun_probe_.Running(now)) FinishStunRound(now);
    FlushCallMeMaybes();
    return;
  }
  if (opts_.deliver) opts_.deliver(datagram);
}

void DirectPaths::OnDerpDisco(const crypto::PublicKey& from, int region, std::span<const uint8_t> packet) {
  OnDisco(packet, disco::Source::Derp(from, static_cast<uint16_t>(region)));
}

void DirectPaths::OnDisco(std::span<const uint8_t> packet, const disco::Source& source) {
  auto got = keyring_->Open(packet, source);
  if (!got.ok()) return;  // unknown key, a box that does not open, a misrouted CallMeMaybe
  PeerState* st = nullptr;
  if (got->node_key) st = FindByNode(*got->node_key);
  if (!st) return;
  const auto now = disco::Clock::now();
  disco::Actions actions;
  if (const auto* ping = std::get_if<disco::Ping>(&got->message)) {
    if (source.via == disco::Source::Via::kUdp) {
      // PeerPath decides whether a UDP ping is answered, and the pong goes to the address the ping
      // came from.
      if (st->path.OnUdpPing(now, source.udp, ping->tx_id, actions)) {
        SendDisco(*st, disco::PongFor(*ping, source), source.udp);
      }
    } else {
      // Replies through the region the ping arrived on; SendDisco would use the peer's own region,
      // which may be another.
      auto sealed = keyring_->Seal(st->info.disco_key, disco::PongFor(*ping, source));
      if (sealed.ok()) (void)derp_.Send(source.derp_region, derp::ToDerpKey(st->info.node_key), *sealed);
    }
  } else if (const auto* pong = std::get_if<disco::Pong>(&got->message)) {
    // A pong that came by relay says nothing about a UDP path and is ignored.
    if (source.via == disco::Source::Via::kUdp && st->path.OnPong(now, pong->tx_id, source.udp, actions)) {
      // Read after OnPong, so a best address chosen by this very pong counts. Pongs from other
      // addresses do not end the doubt in Send.
      if (st->path.best() == source.udp) st->last_pong = now;
    }
  } else if (const auto* cmm = std::get_if<disco::CallMeMaybe>(&got->message)) {
    st->path.OnCallMeMaybe(now, cmm->endpoints, actions);
  }
  Carry(*st, actions);
}

std::optional<Loop::Clock::time_point> DirectPaths::RunTimers() {
  const auto now = disco::Clock::now();
  // Comes before next is set, because the flush clears held_until_, which would otherwise be
  // returned as a wakeup already past.
  if (held_until_ && *held_until_ <= now) FlushCallMeMaybes();  // STUN did not answer: send what we have
  std::optional<Loop::Clock::time_point> next = held_until_;
  if (stun_round_open_) {
    SendDueStun(now);
    if (!stun_probe_.Running(now)) FinishStunRound(now);
    if (auto at = stun_probe_.NextWakeup(now); at && (!next || *at < *next)) next = at;
  }
  for (auto& [key, st] : peers_) {
    auto at = st->path.NextWakeup();
    if (at && *at <= now) {
      disco::Actions actions;
      st->path.OnTimer(now, actions);
      Carry(*st, actions);
      // Read again because OnTimer may have moved the peer's next deadline.
      at = st->path.NextWakeup();
    }
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::optional<disco::AddrPort> DirectPaths::DirectPathOf(const crypto::PublicKey& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  // best() may hold an address that is no longer trusted, so trust is checked before it is
  // reported.
  if (!it->second->path.Trusted(disco::Clock::now())) return std::nullopt;
  return it->second->path.best();
}

}  // namespace kiv::mesh
