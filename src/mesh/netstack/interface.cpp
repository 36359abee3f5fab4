/*
 * Attaches one node to the shared lwIP stack as a layer-3 interface and opens TCP connections and
 * listeners on it. Outgoing packets pass from lwIP through Emit to Send, which outputs control
 * packets at once and gives data to the pacer; Transmit reports each data segment to the
 * congestion controller as it really leaves. Input filters arriving packets by destination,
 * reports ACKs and passes a copy to lwIP. The pacer is shared by the node's connections, and its
 * rate is the sum of theirs. lwIP's state belongs to the loop thread, so Create, Dial, Listen and
 * Close do their lwIP work inside RunSync.
 */
#include "mesh/netstack/interface.h"

#include <cerrno>
#include <cstring>

#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"  // tcp_active_pcbs: every connection, closed ones still sending too
#include "lwip/tcp.h"
#include "mesh/netstack/address.h"
#include "mesh/netstack/listen_state.h"
#include "mesh/netstack/stack.h"
#include "mesh/netstack/tcp_cc.h"
#include "mesh/netstack/tcp_conn.h"
#include "mesh/netstack/tcp_listener.h"
#include "mesh/netstack/tcp_stream.h"

namespace kiv::mesh::netstack {

namespace {

// Tailscale's in-tunnel control messages (TSMP). We do not speak it; left to
// lwIP, each one would draw an ICMP "protocol unreachable" back to the peer.
constexpr uint8_t kProtocolTsmp = 99;

Loop& TheLoop() { return Stack::Get().loop(); }

Error InterfaceClosed() { return Error::FromErrno(ENETDOWN, "network interface closed"); }

// The pacing rate follows the windows this often at most.
constexpr auto kRateInterval = std::chrono::milliseconds(1);
constexpr uint8_t kIpProtocolTcp = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
// lwIP's slow timer runs every second tick of its TCP timer.
constexpr double kSlowTickSeconds = 2 * TCP_TMR_INTERVAL / 1000.0;

// The TCP header fields the congestion controller needs from a packet.
struct TcpSegment {
  // Both addresses point into the parsed packet and are valid only as long as its bytes are.
  const uint8_t* src_ip = nullptr;
  const uint8_t* dst_ip = nullptr;
  bool v6 = false;
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint32_t payload = 0;
};

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Returns nothing for a packet that is not TCP or is cut short. An IPv6 packet counts as TCP only
// if TCP follows the fixed header directly, so one with extension headers is not recognised.
std::optional<TcpSegment> ParseTcp(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  TcpSegment s;
  size_t header = 0, total = 0;
  if ((packet[0] >> 4) == 4) {
    if (packet.size() < 20 || packet[9] != kIpProtocolTcp) return std::nullopt;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    total = (static_cast<size_t>(packet[2]) << 8) | packet[3];
    s.src_ip = packet.data() + 12;
    s.dst_ip = packet.data() + 16;
  } else if ((packet[0] >> 4) == 6) {
    if (packet.size() < 40 || packet[6] != kIpProtocolTcp) return std::nullopt;
    header = 40;
    // IPv6's length field leaves out its own 40-byte header, while IPv4's total above includes it.
    total = 40 + ((static_cast<size_t>(packet[4]) << 8) | packet[5]);
    s.src_ip = packet.data() + 8;
    s.dst_ip = packet.data() + 24;
    s.v6 = true;
  } else {
    return std::nullopt;
  }
  // Bytes beyond the stated length are ignored, but a length beyond the buffer is refused. The
  // second test makes the 20 fixed TCP bytes readable below.
  if (total > packet.size() || header + 20 > total) return std::nullopt;
  const uint8_t* tcp = packet.data() + header;
  // The header length includes options, which must not count as payload: a 1280-byte IPv4 packet
  // with a 20-byte IP header and a 32-byte TCP header carries 1280 - 20 - 32 = 1228 bytes.
  const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (header + tcp_header > total) return std::nullopt;
  s.src_port = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
  s.dst_port = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
  s.seq = Be32(tcp + 4);
  s.ack = Be32(tcp + 8);
  s.flags = tcp[13];
  s.payload = static_cast<uint32_t>(total - header - tcp_header);
  return s;
}

// lwIP stores addresses in network byte order, so they compare directly with packet bytes. The
// family is checked first because it decides which form and length to compare; an IPv6 zone is not
// considered.
bool SameIp(const ip_addr_t& ip, const uint8_t* bytes, bool v6) {
  if (IP_IS_V6_VAL(ip) != v6) return false;
  return v6 ? std::memcmp(ip_2_ip6(&ip)->addr, bytes, 16) == 0 : std::memcmp(&ip_2_ip4(&ip)->addr, bytes, 4) == 0;
}

// The connection a segment belongs to: sent by it (outgoing) or to it. A
// scan of the stack's connections: a node has few.
tcp_pcb* FindPcb(const TcpSegment& s, bool outgoing) {
  // Local and remote swap with the direction: the source port is ours on the way out, the
  // destination port on the way in. The local address is compared as well, since nodes sharing the
  // stack may use equal port pairs.
  const uint16_t local_port = outgoing ? s.src_port : s.dst_port;
  const uint16_t remote_port = outgoing ? s.dst_port : s.src_port;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port != local_port || pcb->remote_port != remote_port) continue;
    if (SameIp(pcb->remote_ip, outgoing ? s.dst_ip : s.src_ip, s.v6) &&
        SameIp(pcb->local_ip, outgoing ? s.src_ip : s.dst_ip, s.v6)) {
      return pcb;
    }
  }
  return nullptr;
}

// Whether an outgoing IP packet is TCP that carries data or a FIN, the
// packets the pacer spaces out. Pure ACKs, SYNs and resets leave at once: an
// ACK held behind a window of data would slow the other direction, and an
// ACK's sequence number may run ahead of queued data (the peer still takes
// it as within the window).
bool IsPacedPacket(std::span<const uint8_t> packet) {
  // Whatever ParseTcp does not recognise, ICMP for example, also skips the pacer.
  auto seg = ParseTcp(packet);
  if (!seg || (seg->flags & (kTcpSyn | kTcpRst)) != 0) return false;
  return seg->payload > 0 || (seg->flags & kTcpFin) != 0;
}

}  // namespace

Interface::Interface(InterfaceOptions options) : options_(std::move(options)) {}

// Checks all addresses and the MTU before touching lwIP, so a bad option leaves nothing to undo.
// If netif_add fails, added_ stays false and Close does not remove a netif that was never added.
Result<std::shared_ptr<Interface>> Interface::Create(InterfaceOptions options) {
  std::shared_ptr<Interface> iface(new Interface(std::move(options)));
  int n6 = 0;
  for (const auto& text : iface->options_.addresses) {
    auto ip = ParseIp(text);
    if (!ip.ok()) return Error::Wrap(ip.error(), "network interface");
    if (IP_IS_V6_VAL(*ip)) {
      if (++n6 > LWIP_IPV6_NUM_ADDRESSES) return Error::New("network interface: too many IPv6 addresses");
      // The first IPv6 address becomes local6_, the source Dial binds to; later ones only get a
      // slot on the netif.
      if (!iface->has6_) {
        iface->local6_ = *ip;
        iface->has6_ = true;
      }
    } else {
      if (iface->has4_) return Error::New("network interface: more than one IPv4 address");
      iface->local4_ = *ip;
      iface->has4_ = true;
    }
    iface->addresses_.push_back(IpToString(*ip));
  }
  if (!iface->has4_ && !iface->has6_) return Error::New("network interface: no address");
  // 1280 is the smallest MTU IPv6 allows, and 65535 is the most that fits lwIP's 16-bit field.
  if (iface->options_.mtu < 1280 || iface->options_.mtu > 65535) {
    return Error::New("network interface: MTU out of range");
  }

  Error err;
  TheLoop().RunSync([&] {
    Interface* self = iface.get();
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    const ip4_addr_t* addr4 = self->has4_ ? ip_2_ip4(&self->local4_) : IP4_ADDR_ANY4;
    if (netif_add(&self->netif_, addr4, &mask, &gw, self, &Interface::InitNetif, ip_input) == nullptr) {
      err = Error::New("network interface: lwIP refused the interface");
      return;
    }
    self->added_ = true;
    int slot = 0;
    for (const auto& text : self->addresses_) {
      // The text was written by IpToString above, so the result is used without a check.
      auto ip = ParseIp(text);
      if (!IP_IS_V6_VAL(*ip)) continue;
      netif_ip6_addr_set(&self->netif_, slot, ip_2_ip6(&*ip));
      // Setting the address to preferred at once skips duplicate address detection, during which
      // it could not serve as a source.
      netif_ip6_addr_set_state(&self->netif_, slot, IP6_ADDR_PREFERRED);
      ++slot;
    }
    netif_set_link_up(&self->netif_);
    netif_set_up(&self->netif_);
    // The hook captures a bare pointer, since a shared one would keep the interface alive for
    // good; CloseOnLoop removes the hook.
    self->hook_ = TheLoop().AddRoundHook([self] { return self->ReleasePaced(); });
  });
  if (err) return err;
  return iface;
}

Interface::~Interface() { Close(); }

// lwIP calls this from within netif_add, which has already stored the interface in state.
err_t Interface::InitNetif(struct netif* netif) {
  auto* self = static_cast<Interface*>(netif->state);
  netif->name[0] = 'w';
  netif->name[1] = 'g';
  netif->mtu = static_cast<u16_t>(self->options_.mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
  netif->mtu6 = netif->mtu;
#endif
  netif->output = &Interface::Output4;
  netif->output_ip6 = &Interface::Output6;
  netif->flags = 0;  // a point-to-point layer-3 link: no ARP, no Ethernet
  return ERR_OK;
}

// The next-hop address is ignored because the link has one exit. Success is reported even if Emit
// drops the packet; to TCP that is ordinary loss, repaired by retransmission.
err_t Interface::Output4(struct netif* netif, struct pbuf* p, const ip4_addr_t*) {
  static_cast<Interface*>(netif->state)->Emit(p);
  return ERR_OK;
}

err_t Interface::Output6(struct netif* netif, struct pbuf* p, const ip6_addr_t*) {
  static_cast<Interface*>(netif->state)->Emit(p);
  return ERR_OK;
}

void Interface::Emit(struct pbuf* p) {
  if (closed_ || !options_.output) return;
  // A packet in one piece is passed on without copying. A chained one is first joined in out_buf_,
  // which is reused from packet to packet, so in both cases the span holds only during the call.
  if (p->next == nullptr) {
    Send(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len));
    return;
  }
  out_buf_.resize(p->tot_len);
  pbuf_copy_partial(p, out_buf_.data(), p->tot_len, 0);
  Send(std::span<const uint8_t>(out_buf_.data(), out_buf_.size()));
}

void Interface::Send(std::span<const uint8_t> packet) {
  if (!IsPacedPacket(packet)) {
    options_.output(packet);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Walking the connections for each packet would be wasteful, so the rate is recomputed only once
  // it is at least a millisecond old.
  if (now - rate_at_ >= kRateInterval) UpdatePacingRate(now);
  pacer_.Send(packet, now, [this, now](std::span<const uint8_t> p) { Transmit(p, now); });
}

// Telling the controller here rather than in Send keeps the time spent in the pacer's queue out of
// its RTT samples. A bare FIN is paced but not reported, as it has no payload.
void Interface::Transmit(std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now) {
  if (auto seg = ParseTcp(packet); seg && seg->payload > 0) {
    if (tcp_pcb* pcb = FindPcb(*seg, true)) TcpCcOnSegmentSent(pcb, seg->seq, seg->payload, now);
  }
  options_.output(packet);
}

// Adds up the rates of this node's busy connections: two at 3 MB/s and 2 MB/s pace the interface
// at 5 MB/s. With none busy the sum is 0, which also means unpaced.
void Interface::UpdatePacingRate(std::chrono::steady_clock::time_point now) {
  rate_at_ = now;
  double rate = 0;
  // Every connection of this node with data in flight or waiting, including
  // those the application has closed while lwIP still delivers what they
  // had buffered: their packets share the queue.
  for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    // lwIP numbers its states in order, so this skips connections still in their handshake. Idle
    // ones are left out too, or their old rates would inflate the sum.
    if (pcb->state < ESTABLISHED || (pcb->unsent == nullptr && pcb->unacked == nullptr)) continue;
    // The list holds the connections of every node on the stack; only those with a local address
    // on this netif share this pacer.
    const bool ours = IP_IS_V6_VAL(pcb->local_ip)
                          ? netif_get_ip6_addr_match(&netif_, ip_2_ip6(&pcb->local_ip)) >= 0
                          : has4_ && ip_addr_cmp(&pcb->local_ip, &local4_);
    if (!ours) continue;
    // The congestion controller's rate; before its first estimate, the
    // window's over lwIP's smoothed RTT (kept in eighths of slow-timer ticks).
    const BbrModel* model = TcpCcModel(pcb);
    double r = model != nullptr ? model->pacing_rate() : 0;
    // With a slow tick of 500 ms, an sa of 4 stands for 4 / 8 * 0.5 = 0.25 s.
    if (r == 0) r = TcpPacingRate(pcb->cwnd, pcb->ssthresh, pcb->snd_wnd, pcb->sa / 8.0 * kSlowTickSeconds);
    if (r == 0) {
      // A connection without an RTT sample yet goes unpaced, and with it
      // the interface.
      rate = 0;
      break;
    }
    rate += r;
  }
  pacer_.SetRate(rate, now);
}

// Called in the loop's rounds to send what has come due. The returned time is when the loop should
// call again; an empty queue asks for no wake-up.
std::optional<std::chrono::steady_clock::time_point> Interface::ReleasePaced() {
  if (closed_ || pacer_.queued_packets() == 0) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now - rate_at_ >= kRateInterval) UpdatePacingRate(now);
  return pacer_.Release(now, [this, now](std::span<const uint8_t> p) { Transmit(p, now); });
}

void Interface::Input(std::span<const uint8_t> packet) {
  // A longer packet would have its size cut short by the 16-bit cast at pbuf_alloc.
  if (closed_ || packet.empty() || packet.size() > 0xFFFF) return;
  int version = packet[0] >> 4;
  // lwIP accepts a packet for any of its netifs' addresses on any netif; the
  // nodes sharing it must not reach each other's sockets that way.
  if (version == 4) {
    // The length test has to come first: it covers the protocol byte and the destination at
    // offsets 16 to 19.
    if (packet.size() < 20 || packet[9] == kProtocolTsmp) return;
    if (!has4_ || std::memcmp(packet.data() + 16, &ip_2_ip4(&local4_)->addr, 4) != 0) return;
  } else if (version == 6) {
    if (packet.size() < 40 || packet[6] == kProtocolTsmp) return;
    ip6_addr_t dest;
    std::memcpy(dest.addr, packet.data() + 24, 16);
    // The copy fills only the 16 address bytes, so the zone has to be cleared before the
    // comparison.
    ip6_addr_clear_zone(&dest);
    if (netif_get_ip6_addr_match(&netif_, &dest) < 0) return;
  } else {
    return;
  }
  // The controller is told before lwIP sees the packet, because lwIP's handling of it may free the
  // connection found here.
  if (auto seg = ParseTcp(packet); seg && (seg->flags & kTcpAck) != 0) {
    if (tcp_pcb* pcb = FindPcb(*seg, false)) TcpCcOnAckArrived(pcb, seg->ack, std::chrono::steady_clock::now());
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  // Out of memory, the packet is dropped as a network would drop it, and TCP sends it again.
  if (p == nullptr) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  // lwIP owns the buffer once input accepts it; on an error it is still ours to free.
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

// Only the setup runs on the loop. The wait for the connection is on the caller's thread, leaving
// the loop free to process the packets that complete it.
Result<std::unique_ptr<Conn>> Interface::Dial(const Scope& scope, std::string_view network, std::string_view address) {
  const std::string what = "dial tcp " + std::string(address);
  auto ep = ParseEndpoint(network, address);
  if (!ep.ok()) return Error::Wrap(ep.error(), "dial tcp");
  if (scope.Done()) return Error::Wrap(scope.Err(), what);
  auto stream = std::make_shared<TcpStream>(this);
  Error err;
  bool ran = TheLoop().RunSync([&] {
    if (closed_) {
      err = InterfaceClosed();
      return;
    }
    bool v6 = IP_IS_V6_VAL(ep->ip);
    if ((v6 && !has6_) || (!v6 && !has4_)) {
      err = Error::FromErrno(EADDRNOTAVAIL, v6 ? "no local IPv6 address" : "no local IPv4 address");
      return;
    }
    tcp_pcb* pcb = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (pcb == nullptr) {
      err = Error::FromErrno(ENOMEM);
      return;
    }
    // Ties the connection to this netif. Its mask is /32, so a peer's address does not match it by
    // subnet.
    tcp_bind_netif(pcb, &netif_);
    // Port 0 lets lwIP choose a free local port; the address is explicit so that the connection
    // carries this node's own.
    if (tcp_bind(pcb, v6 ? &local6_ : &local4_, 0) != ERR_OK) {
      // No stream owns the pcb yet, so it is released here. After Attach, failures go through the
      // stream's Abort instead.
      tcp_abort(pcb);
      err = Error::FromErrno(EADDRINUSE);
      return;
    }
    stream->Attach(pcb, false);
    err_t e = stream->Connect(ep->ip, ep->port);
    if (e != ERR_OK) {
      err = e == ERR_RTE ? Error::FromErrno(ENETUNREACH) : Error::FromErrno(ECONNABORTED);
      stream->Abort(err);
    }
  });
  // The task never ran, so err is still empty; without this the wait below would be for a
  // connection never begun.
  if (!ran) err = InterfaceClosed();
  if (!err) err = stream->WaitConnected(scope);
  if (err) return Error::Wrap(err, what);
  return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(stream)));
}

// Opens one lwIP listener per address family, both on the same port and feeding one ListenState.
Result<std::unique_ptr<TcpListener>> Interface::Listen(uint16_t port) {
  auto state = std::make_shared<ListenState>();
  Error err;
  TheLoop().RunSync([&] {
    if (closed_) {
      err = InterfaceClosed();
      return;
    }
    uint16_t bound = port;
    std::vector<const ip_addr_t*> locals;
    if (has4_) locals.push_back(&local4_);
    if (has6_) locals.push_back(&local6_);
    for (const ip_addr_t* local : locals) {
      tcp_pcb* pcb = tcp_new_ip_type(static_cast<u8_t>(IP_GET_TYPE(local)));
      if (pcb == nullptr) {
        err = Error::FromErrno(ENOMEM);
        break;
      }
      tcp_bind_netif(pcb, &netif_);
      if (tcp_bind(pcb, local, bound) != ERR_OK) {
        tcp_abort(pcb);
        err = Error::FromErrno(EADDRINUSE, "listen tcp " + EndpointToString(*local, bound));
        break;
      }
      // Carries a port chosen by lwIP to the next family: asked for port 0, IPv4 may get 50000,
      // and IPv6 must then bind 50000 too or the call fails.
      bound = pcb->local_port;
      err_t lerr = ERR_OK;
      tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, ListenState::kBacklog, &lerr);
      // On success lwIP has replaced pcb with the smaller lpcb, and pcb must not be touched again;
      // on failure pcb is still ours to abort.
      if (lpcb == nullptr) {
        tcp_abort(pcb);
        err = Error::FromErrno(lerr == ERR_USE ? EADDRINUSE : ENOMEM, "listen tcp " + EndpointToString(*local, bound));
        break;
      }
      tcp_arg(lpcb, state.get());
      tcp_accept(lpcb, &ListenState::OnAccept);
      state->pcbs.push_back(lpcb);
      if (state->addr.empty()) state->addr = EndpointToString(*local, bound);
    }
    state->port = bound;
    state->iface = this;
    // The state holds a reference to itself, which keeps the bare pointers given to tcp_arg and
    // Track valid until self is reset.
    state->self = state;
    Track(state.get());
    // Undoes a partial success: if IPv4 is listening and IPv6 fails, the IPv4 listener is closed
    // again.
    if (err) state->CloseOnLoop();
  });
  if (err) return err;
  return std::make_unique<TcpListener>(state);
}

// Sets closed_ first, so calls that reach the loop later are refused and a second close returns at
// once.
void Interface::CloseOnLoop() {
  if (closed_) return;
  closed_ = true;
  // Works on copies, since closing a listener or aborting a stream may change the sets being
  // walked. The shared pointers also keep each stream alive through its Abort.
  std::vector<ListenState*> listeners(listeners_.begin(), listeners_.end());
  for (ListenState* l : listeners) l->CloseOnLoop();
  std::vector<std::shared_ptr<TcpStream>> streams;
  for (TcpStream* s : streams_) streams.push_back(s->shared_from_this());
  for (auto& s : streams) s->Abort(InterfaceClosed());
  pacer_.Clear();
  if (hook_ != 0) {
    TheLoop().RemoveRoundHook(hook_);
    hook_ = 0;
  }
  if (added_) {
    netif_remove(&netif_);
    added_ = false;
  }
}

// DataPlane::Close calls this from a task already on the loop, so RunSync has to run the work in
// place there rather than wait for the loop.
void Interface::Close() {
  TheLoop().RunSync([this] { CloseOnLoop(); });
}

}  // namespace kiv::mesh::netstack
