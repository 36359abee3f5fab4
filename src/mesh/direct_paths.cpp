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

DirectPaths::DirectPaths(Loop& loop, derp::DerpTransport& derp, Options options)
    : loop_(loop), derp_(derp), opts_(std::move(options)) {}

Result<std::unique_ptr<DirectPaths>> DirectPaths::Create(Loop& loop, derp::DerpTransport& derp, Options options,
                                                         uint16_t port) {
  std::unique_ptr<DirectPaths> d(new DirectPaths(loop, derp, std::move(options)));
  // Bound on the calling thread, so the socket lives in its network namespace.
  auto udp = UdpTransport::Bind(loop, "[::]:" + std::to_string(port));
  if (!udp.ok()) udp = UdpTransport::Bind(loop, "0.0.0.0:" + std::to_string(port));
  if (!udp.ok()) return Error::Wrap(udp.error(), "direct paths");
  d->udp_ = std::move(*udp);
  d->keyring_ = std::make_unique<disco::Keyring>(d->opts_.disco_private);
  DirectPaths* self = d.get();
  loop.RunSync([self, &loop] {
    self->udp_->Start([self](std::span<const uint8_t> datagram, const std::string& from) { self->OnUdp(datagram, from); });
    self->hook_ = loop.AddRoundHook([self] { return self->RunTimers(); });
  });
  return d;
}

DirectPaths::~DirectPaths() {
  if (hook_) loop_.RemoveRoundHook(hook_);
}

DirectPaths::PeerState* DirectPaths::FindByNode(const crypto::PublicKey& node_key) {
  auto it = peers_.find(node_key);
  return it == peers_.end() ? nullptr : it->second.get();
}

void DirectPaths::SetPeers(const std::vector<DirectPeer>& peers) {
  const auto now = disco::Clock::now();
  std::vector<disco::PeerKeys> keys;
  std::map<crypto::PublicKey, std::unique_ptr<PeerState>> next;
  for (const auto& p : peers) {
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

std::vector<OwnEndpoint> DirectPaths::Endpoints() const {
  std::vector<OwnEndpoint> out;
  if (reflexive_) out.push_back({*reflexive_, 2});
  for (const auto& a : local_) {
    if (!reflexive_ || a != *reflexive_) out.push_back({a, 1});
  }
  return out;
}

void DirectPaths::Stun(const std::vector<disco::AddrPort>& servers) {
  stun_servers_ = servers;
  if (stun_tx_.size() > 64) stun_tx_.clear();
  for (const auto& s : servers) {
    auto tx = netcheck::NewTxId();
    stun_tx_.insert(tx);
    SendUdp(s, netcheck::BindingRequest(tx));
  }
}

bool DirectPaths::EndpointsFresh(disco::TimePoint now) const {
  if (stun_servers_.empty()) return true;  // nothing to ask: the list is what it is
  return stun_answered_ && now - *stun_answered_ < opts_.endpoints_fresh && !endpoints_suspect_;
}

void DirectPaths::Restun(disco::TimePoint now) {
  if (stun_servers_.empty() || (stun_asked_ && now - *stun_asked_ < opts_.restun_wait)) return;
  stun_asked_ = now;
  if (opts_.log) opts_.log("asking STUN again for our address");
  Stun(stun_servers_);
}

void DirectPaths::SendCallMeMaybe(const PeerState& peer) {
  disco::CallMeMaybe cmm;
  for (const auto& e : Endpoints()) cmm.endpoints.push_back(e.addr);
  SendDisco(peer, cmm, std::nullopt);
}

void DirectPaths::FlushCallMeMaybes() {
  held_until_.reset();
  auto held = std::move(held_call_me_maybe_);
  held_call_me_maybe_.clear();
  for (const auto& key : held) {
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
  const bool doubt = route.direct && !route.derp && st->last_pong &&
                     now - *st->last_pong > opts_.timings.heartbeat_interval * 4 / 3;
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
  if (route.derp || !route.direct || doubt) SendDerp(*st, datagram);
  Carry(*st, actions);
}

void DirectPaths::SendUdp(const disco::AddrPort& to, std::span<const uint8_t> datagram) {
  if (blocked_.count(to)) return;
  udp_->Send({}, UdpEndpoint(to), datagram);
}

void DirectPaths::SendDerp(const PeerState& peer, std::span<const uint8_t> datagram) {
  // WireguardTransport semantics: a datagram that cannot be queued is lost.
  (void)derp_.SendToPeer(peer.info.derp_region, derp::ToDerpKey(peer.info.node_key), datagram);
}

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
      if (!held_until_) held_until_ = now + opts_.restun_wait;
      Restun(now);
    }
  }
  if (opts_.log) {
    for (const auto& e : actions.events) opts_.log(disco::DescribePathEvent(peer.info.name, e, peer.info.derp_region));
  }
  actions = {};
}

void DirectPaths::OnUdp(std::span<const uint8_t> datagram, const std::string& from) {
  auto addr = disco::AddrPort::Parse(std::string_view(from).substr(std::min(from.size(), kUdpScheme.size())));
  if (addr && blocked_.count(*addr)) return;
  if (disco::LooksLikeDisco(datagram)) {
    if (addr) OnDisco(datagram, disco::Source::Udp(*addr));
    return;
  }
  if (!datagram.empty() && datagram[0] < 0x40 && !stun_tx_.empty()) {
    // WireGuard's types are 1..4 with three zero bytes; STUN's first byte is
    // 0x00 or 0x01 too, so look for our transaction before anything else.
    if (auto r = netcheck::ParseBindingResponse(datagram); r && stun_tx_.erase(r->tx)) {
      auto seen = disco::AddrPort::Parse(r->ip.find(':') != std::string::npos
                                             ? "[" + r->ip + "]:" + std::to_string(r->port)
                                             : r->ip + ":" + std::to_string(r->port));
      stun_answered_ = disco::Clock::now();
      endpoints_suspect_ = false;
      if (seen && seen != reflexive_) {
        if (opts_.log && reflexive_) opts_.log("our address as STUN sees it moved: " + reflexive_->ToString() + " -> " + seen->ToString());
        reflexive_ = seen;
        if (opts_.on_endpoints_changed) opts_.on_endpoints_changed();
      }
      FlushCallMeMaybes();
      return;
    }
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
      if (st->path.OnUdpPing(now, source.udp, ping->tx_id, actions)) {
        SendDisco(*st, disco::PongFor(*ping, source), source.udp);
      }
    } else {
      auto sealed = keyring_->Seal(st->info.disco_key, disco::PongFor(*ping, source));
      if (sealed.ok()) (void)derp_.Send(source.derp_region, derp::ToDerpKey(st->info.node_key), *sealed);
    }
  } else if (const auto* pong = std::get_if<disco::Pong>(&got->message)) {
    if (source.via == disco::Source::Via::kUdp && st->path.OnPong(now, pong->tx_id, source.udp, actions)) {
      if (st->path.best() == source.udp) st->last_pong = now;
    }
  } else if (const auto* cmm = std::get_if<disco::CallMeMaybe>(&got->message)) {
    st->path.OnCallMeMaybe(now, cmm->endpoints, actions);
  }
  Carry(*st, actions);
}

std::optional<Loop::Clock::time_point> DirectPaths::RunTimers() {
  const auto now = disco::Clock::now();
  if (held_until_ && *held_until_ <= now) FlushCallMeMaybes();  // STUN did not answer: send what we have
  std::optional<Loop::Clock::time_point> next = held_until_;
  for (auto& [key, st] : peers_) {
    auto at = st->path.NextWakeup();
    if (at && *at <= now) {
      disco::Actions actions;
      st->path.OnTimer(now, actions);
      Carry(*st, actions);
      at = st->path.NextWakeup();
    }
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::optional<disco::AddrPort> DirectPaths::DirectPathOf(const crypto::PublicKey& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  if (!it->second->path.Trusted(disco::Clock::now())) return std::nullopt;
  return it->second->path.best();
}

}  // namespace kiv::mesh
