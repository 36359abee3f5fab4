/*
 * Runs the WireGuard protocol for a set of peers, turning IP packets into encrypted datagrams and
 * back. SendPacket picks a peer by destination address and either seals the packet or stages it
 * while a handshake runs; HandleDatagram sorts incoming messages by type and size. A finished
 * handshake becomes a Keypair, and indices_ maps the receiver index in a message to its peer and,
 * once one exists, its keypair. Nothing here waits or sleeps: the owner calls Tick when
 * NextDeadline falls due, and that drives retries, keepalives, rekeying and key removal.
 */
#include "mesh/wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "mesh/crypto/aead.h"
#include "mesh/crypto/blake2s.h"
#include "mesh/crypto/x25519.h"
#include "mesh/wireguard/constants.h"
#include "mesh/wireguard/noise.h"
#include "mesh/wireguard/replay.h"

namespace kiv::mesh::wireguard {

using crypto::Aead;
using crypto::Blake2s;
using crypto::SecretKey;
using crypto::X25519;
using crypto::XAead;

namespace {

// The largest IP packet plus WireGuard's header, tag and padding.
constexpr size_t kMaxDatagram = 65535 + kTransportHeaderSize + crypto::kAeadTagSize + 16;

// Assembling the value byte by byte works for unaligned pointers and on hosts of either byte
// order.
uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }
void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

noise::IKpsk2::Params WireGuardParams() { return {kConstruction, Bytes(kIdentifier), SecretKey()}; }

// Zero padding to a multiple of 16 that never takes the packet past the MTU,
// computed as wireguard-go does so our datagram sizes look like theirs.
size_t PaddingFor(size_t length) {
  // A 100-byte packet gets 12 bytes to reach 112, and 1275 gets 5 to reach 1280. Above the MTU
  // only the remainder counts: 1400 leaves 120, which gets 8. Length 0 gets none, so a keepalive
  // stays at 32 bytes.
  size_t last_unit = length > kMtu ? length % kMtu : length;
  size_t padded = std::min((last_unit + 15) & ~size_t{15}, kMtu);
  return padded > last_unit ? padded - last_unit : 0;
}

// One armed-or-not deadline.
struct Timer {
  // Empty means not armed. Arm replaces an earlier deadline, and Due leaves the timer armed, so
  // Tick stops it explicitly.
  std::optional<Clock::time_point> at;
  bool pending() const { return at.has_value(); }
  void Arm(Clock::time_point when) { at = when; }
  void Stop() { at.reset(); }
  bool Due(Clock::time_point now) const { return at && *at <= now; }
};

// kInitiationCreated means we sent an initiation and await the response; kInitiationConsumed means
// we accepted the peer's and are about to answer it.
enum class HandshakeState { kNone, kInitiationCreated, kInitiationConsumed };

}  // namespace

// Keys and counters of one session. The peer writes local_index into packets for us, and we write
// remote_index into packets for it. send_counter doubles as the nonce, so it must never repeat
// under one send_key.
struct Keypair {
  SecretKey send_key;
  SecretKey receive_key;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
  Clock::time_point created;
};

// State kept per peer. indices_ holds raw pointers to this object and to its keypairs, so the
// index entries have to go before either is freed.
class Peer {
 public:
  PublicKey key;
  std::vector<IpPrefix> allowed_ips;
  std::string endpoint;       // where replies and data go
  std::string home_endpoint;  // the owner's; new handshakes always start there

  // Our side of the cookie exchange with this peer.
  Blake2s::Digest mac1_key{};
  SecretKey cookie_open_key;
  // A cookie reply is authenticated against this value, which ties it to the last handshake
  // message we sent.
  std::optional<Blake2s::Mac> last_mac1_sent;
  std::optional<Blake2s::Mac> cookie;
  Clock::time_point cookie_time{};

  HandshakeState handshake_state = HandshakeState::kNone;
  std::optional<noise::IKpsk2> handshake;
  uint32_t handshake_local_index = 0;  // 0 when none is registered
  uint32_t handshake_remote_index = 0;
  Tai64n last_timestamp{};
  std::optional<Clock::time_point> last_initiation_consumed;
  std::optional<Clock::time_point> last_sent_handshake;

  // We send on current. previous still decrypts late packets from the session before it, and next
  // holds a responder's session until the initiator proves it has the keys.
  std::unique_ptr<Keypair> previous, current, next;
  // Packets waiting for a usable session, oldest first; an empty vector stands for a keepalive.
  std::deque<std::vector<uint8_t>> staged;

  Timer retransmit_handshake;
  Timer send_keepalive;
  // Armed when data goes out and stopped when an authenticated packet comes in, so it fires only
  // if the peer has gone silent.
  Timer new_handshake;
  Timer zero_key_material;
  int handshake_attempts = 0;
  int quick_retries = 0;  // of the current handshake round, before the usual pace
  bool need_another_keepalive = false;
  bool sent_last_minute_handshake = false;

  PeerStats stats;
};

Device::Device(PrivateKey self, Transport& transport, ClockFn now)
    : private_key_(std::move(self)),
      public_key_(X25519::PublicFromPrivate(private_key_)),
      transport_(transport),
      now_(std::move(now)),
      send_buffer_(kMaxDatagram),
      receive_buffer_(kMaxDatagram) {
  // These keys come from our own public key and serve messages addressed to us. AddPeer derives
  // the matching pair from each peer's key for messages addressed to it.
  mac1_key_ = Blake2s::Hash({Bytes(kLabelMac1), public_key_.span()});
  cookie_seal_key_ = SecretKey(Blake2s::Hash({Bytes(kLabelCookie), public_key_.span()}));
}

Device::~Device() = default;

void Device::SetQuickHandshakeRetries(Clock::duration interval, int count) {
  quick_retry_interval_ = interval;
  quick_retry_count_ = interval > Clock::duration::zero() ? count : 0;
}

// Whether the next retry of this handshake round comes early: packets are
// waiting for a first session, so someone is waiting on them.
bool Device::QuickRetryDue(const Peer& peer) const {
  if (peer.quick_retries >= quick_retry_count_ || peer.staged.empty()) return false;
  // A session past the 180 s limit counts as none, because it can no longer carry the waiting
  // packets.
  return !peer.current || now_() - peer.current->created >= kRejectAfterTime;
}

// Adding a known key again replaces its allowed addresses but keeps its sessions and timers. An
// empty endpoint leaves the stored ones alone.
void Device::AddPeer(const PublicKey& key, std::vector<IpPrefix> allowed_ips, std::string endpoint) {
  auto& slot = peers_[key];
  if (!slot) {
    slot = std::make_unique<Peer>();
    slot->key = key;
    slot->mac1_key = Blake2s::Hash({Bytes(kLabelMac1), key.span()});
    slot->cookie_open_key = SecretKey(Blake2s::Hash({Bytes(kLabelCookie), key.span()}));
  }
  slot->allowed_ips = std::move(allowed_ips);
  if (!endpoint.empty()) {
    slot->endpoint = endpoint;
    slot->home_endpoint = std::move(endpoint);
  }
}

void Device::RemovePeer(const PublicKey& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  // Removes the peer's entries from indices_ first; otherwise a later datagram would look up a
  // freed Peer.
  ZeroKeyMaterial(*it->second);
  peers_.erase(it);
}

void Device::SetPeerEndpoint(const PublicKey& key, std::string endpoint) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  it->second->endpoint = endpoint;
  it->second->home_endpoint = std::move(endpoint);
}

void Device::ForgetPeerEndpoint(const PublicKey& key, const std::string& endpoint) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  // Falls back only if the forgotten endpoint is the one in use, so a path learned in the meantime
  // is kept.
  if (peer.endpoint == endpoint && !peer.home_endpoint.empty()) peer.endpoint = peer.home_endpoint;
}

std::optional<PeerStats> Device::GetPeerStats(const PublicKey& key) const {
  auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  const Peer& peer = *it->second;
  PeerStats stats = peer.stats;
  stats.handshake_done = peer.current && now_() - peer.current->created < kRejectAfterTime;
  stats.endpoint = peer.endpoint;
  return stats;
}

uint32_t Device::NewIndex() {
  for (;;) {
    uint32_t index;
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(&index), sizeof index});
    // Zero marks "no index" inside a peer, so it is never handed out.
    if (index != 0 && !indices_.contains(index)) return index;
  }
}

Clock::duration Device::Jitter() {
  uint32_t r;
  crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  auto max_us = std::chrono::duration_cast<std::chrono::microseconds>(kRekeyTimeoutJitterMax).count();
  // The remainder includes the upper bound: 334 ms is 334000 us, so results run from 0 to 334000.
  // Jitter keeps two peers from retrying in lockstep.
  return std::chrono::microseconds(r % (max_us + 1));
}

Peer* Device::PeerForAddress(const IpAddress& ip) {
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& [key, peer] : peers_) {
    for (const auto& prefix : peer->allowed_ips) {
      if (prefix.bits > best_bits && prefix.Contains(ip)) {
        best = peer.get();
        best_bits = prefix.bits;
      }
    }
  }
  return best;
}

// Replies go where the peer's last authenticated packet came from, so a peer
// that roams (or switches between relay and direct paths) is followed. An
// unnamed source keeps the endpoint we had. New handshakes still start at the
// owner's endpoint: the path a peer last used may since have gone away
// without a word (a relay drops packets to a peer that left it).
void Device::LearnEndpoint(Peer& peer, const std::string& from) {
  if (!from.empty() && peer.endpoint != from) peer.endpoint = from;
}

void Device::Transmit(Peer& peer, std::span<const uint8_t> datagram, bool initiation) {
  const std::string& to = initiation && !peer.home_endpoint.empty() ? peer.home_endpoint : peer.endpoint;
  if (to.empty()) return;
  // Counted when handed to the transport, so datagrams the transport drops are included.
  peer.stats.tx_bytes += datagram.size();
  transport_.Send(peer.key, to, datagram);
}

// ---- incoming datagrams ----

void Device::HandleDatagram(std::span<const uint8_t> datagram, const std::string& from) {
  if (datagram.size() < 4) return;
  const uint32_t type = LoadLe32(datagram.data());
  // Bit 31 marks retried handshakes in Tailscale's fork; it carries no meaning for us.
  const uint32_t handshake_type = type & 0x7fffffffu;
  if (handshake_type == kTypeInitiation && datagram.size() == kInitiationSize) {
    HandleInitiation(datagram, from);
  } else if (handshake_type == kTypeResponse && datagram.size() == kResponseSize) {
    HandleResponse(datagram, from);
  } else if (type == kTypeCookieReply && datagram.size() == kCookieReplySize) {
    HandleCookieReply(datagram);
  } else if (type == kTypeTransport && datagram.size() >= kKeepaliveSize && datagram.size() <= kMaxDatagram) {
    HandleTransport(datagram, from);
  }
}

// A handshake message ends in two 16-byte MACs, so in a 148-byte initiation mac1 sits at 116 and
// covers the bytes before it. Computing it takes only our public key: it filters out stray traffic
// cheaply but does not identify the sender.
bool Device::CheckMac1(std::span<const uint8_t> msg) const {
  const size_t mac1_at = msg.size() - 32;
  auto mac1 = Blake2s::Mac16(mac1_key_, msg.first(mac1_at));
  return crypto::ConstantTimeEqual(mac1, msg.subspan(mac1_at, 16));
}

// Counts handshake messages in windows of one second. Past the threshold, a message needs a valid
// mac2, which shows that its sender can receive at the address it claims; one without it is
// answered with a cookie instead of costly key agreement.
bool Device::AdmitHandshake(std::span<const uint8_t> msg, const std::string& from, const PublicKey& reply_to) {
  const auto now = now_();
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_window_count_ = 0;
  }
  // Each message over the threshold moves the end forward, so the loaded state lasts until one
  // second after the last of them.
  if (++load_window_count_ > under_load_threshold_) under_load_until_ = now + kUnderLoadAfterTime;
  if (now >= under_load_until_) return true;

  // The cookie is recomputed from this secret and the source text, so nothing is stored per
  // sender. Replacing the secret makes older cookies invalid.
  if (!cookie_secret_time_ || now - *cookie_secret_time_ >= kCookieRefreshTime) {
    crypto::RandomBytes(cookie_secret_.mutable_span());
    cookie_secret_time_ = now;
  }
  auto cookie = Blake2s::Mac16(cookie_secret_.span(), Bytes(from));
  const size_t mac2_at = msg.size() - 16;
  auto mac2 = Blake2s::Mac16(cookie, msg.first(mac2_at));
  if (crypto::ConstantTimeEqual(mac2, msg.subspan(mac2_at, 16))) return true;

  std::array<uint8_t, kCookieReplySize> reply{};
  StoreLe32(reply.data(), kTypeCookieReply);
  std::copy_n(msg.begin() + 4, 4, reply.begin() + 4);  // the sender index of the message we answer
  XAead::Nonce nonce;
  crypto::RandomBytes(nonce);
  std::copy(nonce.begin(), nonce.end(), reply.begin() + 8);
  // The reply is type (4), index (4), nonce (24), then the 16-byte cookie and its 16-byte tag from
  // offset 32, 64 in all. Binding in the message's mac1 lets the sender match the reply to what it
  // sent.
  XAead::Seal(cookie_seal_key_, nonce, cookie, msg.subspan(msg.size() - 32, 16), std::span(reply).subspan(32));
  if (!from.empty()) transport_.Send(reply_to, from, reply);
  return false;
}

void Device::HandleInitiation(std::span<const uint8_t> msg, const std::string& from) {
  if (!CheckMac1(msg)) return;
  // The sender's identity is still encrypted at this point, so no peer key can be named for the
  // reply.
  if (!AdmitHandshake(msg, from, PublicKey())) return;

  auto handshake = noise::IKpsk2::Responder(WireGuardParams(), private_key_);
  Tai64n timestamp;
  // Skips the type and sender index, 4 bytes each. Success yields the sender's static key and
  // timestamp, which the checks below rely on.
  if (!handshake.ReadMessage1(msg.subspan(8, noise::Message1Size(timestamp.size())), timestamp)) return;
  auto it = peers_.find(handshake.remote_static());
  if (it == peers_.end()) return;
  Peer& peer = *it->second;

  const auto now = now_();
  // A replayed initiation would make us drop the live session; a flood of
  // fresh ones would keep us busy with Diffie-Hellman work.
  if (!Tai64nAfter(timestamp, peer.last_timestamp)) return;
  if (peer.last_initiation_consumed && now - *peer.last_initiation_consumed < kHandshakeInitiationRate) return;

  // Peer state changes only from here on, after all checks have passed. This also abandons an
  // initiation of our own that is still pending.
  DropHandshake(peer);
  peer.last_timestamp = timestamp;
  peer.last_initiation_consumed = now;
  peer.handshake = std::move(handshake);
  peer.handshake_state = HandshakeState::kInitiationConsumed;
  peer.handshake_remote_index = LoadLe32(msg.data() + 4);
  LearnEndpoint(peer, from);
  peer.stats.rx_bytes += msg.size();
  peer.new_handshake.Stop();  // any authenticated packet received
  SendResponse(peer);
}

void Device::SendResponse(Peer& peer) {
  std::array<uint8_t, kResponseSize> msg{};
  StoreLe32(msg.data(), kTypeResponse);
  peer.handshake_local_index = NewIndex();
  // An entry without a keypair marks a handshake in progress; BeginSession fills in the keypair
  // under the same index.
  indices_[peer.handshake_local_index] = {&peer, nullptr};
  StoreLe32(msg.data() + 4, peer.handshake_local_index);
  StoreLe32(msg.data() + 8, peer.handshake_remote_index);
  if (!peer.handshake->WriteMessage2({}, std::span(msg).subspan(12, noise::Message2Size(0)))) {
    DropHandshake(peer);
    return;
  }
  // The MACs cover the bytes before them, so the rest of the message has to be complete by now.
  AddMacs(peer, msg);
  BeginSession(peer, /*initiator=*/false);
  Transmit(peer, msg);
  peer.send_keepalive.Stop();  // any authenticated packet sent
}

void Device::HandleResponse(std::span<const uint8_t> msg, const std::string& from) {
  if (!CheckMac1(msg)) return;
  auto entry = indices_.find(LoadLe32(msg.data() + 8));
  // An entry that already has a keypair belongs to a finished handshake, so a repeated response
  // stops here.
  if (entry == indices_.end() || entry->second.keypair) return;
  Peer& peer = *entry->second.peer;
  if (peer.handshake_state != HandshakeState::kInitiationCreated) return;
  if (!AdmitHandshake(msg, from, peer.key)) return;

  // Work on a copy so a forged response leaves the pending handshake intact.
  noise::IKpsk2 handshake = *peer.handshake;
  if (!handshake.ReadMessage2(msg.subspan(12, noise::Message2Size(0)), {})) return;
  peer.handshake = std::move(handshake);
  peer.handshake_remote_index = LoadLe32(msg.data() + 4);
  LearnEndpoint(peer, from);
  peer.stats.rx_bytes += msg.size();
  peer.new_handshake.Stop();
  BeginSession(peer, /*initiator=*/true);
  HandshakeComplete(peer);
  // The responder may not use the new keys until it hears from us on them.
  SendKeepalive(peer);
}

// Only stores the cookie and resends nothing. The next handshake message, normally from the
// retransmit timer, carries a mac2 made with it.
void Device::HandleCookieReply(std::span<const uint8_t> msg) {
  auto entry = indices_.find(LoadLe32(msg.data() + 4));
  if (entry == indices_.end()) return;
  Peer& peer = *entry->second.peer;
  if (!peer.last_mac1_sent) return;
  XAead::Nonce nonce;
  std::copy_n(msg.begin() + 8, nonce.size(), nonce.begin());
  Blake2s::Mac cookie;
  if (!XAead::Open(peer.cookie_open_key, nonce, msg.subspan(32, 32), *peer.last_mac1_sent, cookie)) return;
  peer.cookie = cookie;
  peer.cookie_time = now_();
}

void Device::HandleTransport(std::span<const uint8_t> msg, const std::string& from) {
  auto entry = indices_.find(LoadLe32(msg.data() + 4));
  if (entry == indices_.end() || !entry->second.keypair) return;
  Peer& peer = *entry->second.peer;
  Keypair* keypair = entry->second.keypair;
  const auto now = now_();
  if (now - keypair->created >= kRejectAfterTime) return;

  const uint64_t counter = LoadLe64(msg.data() + 8);
  auto sealed = msg.subspan(kTransportHeaderSize);
  auto plain = std::span(receive_buffer_).first(sealed.size() - crypto::kAeadTagSize);
  if (!Aead::Open(keypair->receive_key, Aead::CounterNonce(counter), sealed, {}, plain)) return;
  // The replay window is updated only after decryption has authenticated the counter; otherwise a
  // forged packet with a huge counter could push real ones out of the window.
  if (!keypair->replay.Accept(counter, kRejectAfterMessages)) return;

  LearnEndpoint(peer, from);
  peer.stats.rx_bytes += msg.size();
  // The first packet on a responder's new session confirms it. Only then is it current, so packets
  // staged in the meantime can leave.
  if (ReceivedWithKeypair(peer, keypair)) {
    HandshakeComplete(peer);
    SendStaged(peer);
  }
  KeepKeyFreshReceiving(peer);
  peer.new_handshake.Stop();
  if (plain.empty()) return;  // keepalive

  // Received data is owed an answer within 10 s. Sending anything on the session cancels this
  // keepalive; more data arriving while it is pending asks for another one after it.
  if (!peer.send_keepalive.pending()) {
    peer.send_keepalive.Arm(now + kKeepaliveTimeout);
  } else {
    peer.need_another_keepalive = true;
  }

  auto info = ParseIpPacket(plain);
  if (!info) return;
  // Cryptokey routing: a peer may only speak for the addresses it owns.
  if (PeerForAddress(info->source) != &peer) return;
  // The length from the IP header cuts off the padding. The span points into receive_buffer_,
  // which the next transport message overwrites.
  if (on_packet) on_packet(plain.first(info->length));
}

// ---- outgoing ----

void Device::SendPacket(std::span<const uint8_t> ip_packet) {
  auto info = ParseIpPacket(ip_packet);
  if (!info) return;
  Peer* peer = PeerForAddress(info->destination);
  if (!peer) return;
  auto packet = ip_packet.first(info->length);
  // The direct path is taken only when nothing is staged, so a new packet cannot overtake older
  // ones.
  if (peer->staged.empty() && peer->current) {
    Keypair& keypair = *peer->current;
    if (now_() - keypair.created < kRejectAfterTime && SealAndSend(*peer, keypair, packet)) {
      KeepKeyFreshSending(*peer);
      return;
    }
  }
  // With 128 packets waiting, the oldest makes room for the newest.
  if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
  peer->staged.emplace_back(packet.begin(), packet.end());
  SendStaged(*peer);
}

void Device::SendKeepalive(Peer& peer) {
  // Packets already staged serve as the sign of life themselves, so the empty one is added only to
  // an empty queue.
  if (peer.staged.empty()) peer.staged.emplace_back();
  SendStaged(peer);
}

void Device::SendStaged(Peer& peer) {
  if (peer.staged.empty()) return;
  Keypair* keypair = peer.current.get();
  // Without a usable session the packets stay staged. They go out once the handshake gives us a
  // current keypair, through SendKeepalive for an initiator and HandleTransport for a responder.
  if (!keypair || keypair->send_counter >= kRejectAfterMessages || now_() - keypair->created >= kRejectAfterTime) {
    SendInitiation(peer, /*is_retry=*/false);
    return;
  }
  while (!peer.staged.empty()) {
    if (!SealAndSend(peer, *keypair, peer.staged.front())) {
      SendInitiation(peer, false);
      return;
    }
    peer.staged.pop_front();
  }
  KeepKeyFreshSending(peer);
}

bool Device::SealAndSend(Peer& peer, Keypair& keypair, std::span<const uint8_t> packet) {
  if (keypair.send_counter >= kRejectAfterMessages) return false;
  // The counter advances before sealing and is not returned if the datagram is lost, so no nonce
  // is used twice.
  const uint64_t counter = keypair.send_counter++;
  const size_t padded = packet.size() + PaddingFor(packet.size());
  uint8_t* out = send_buffer_.data();
  StoreLe32(out, kTypeTransport);
  StoreLe32(out + 4, keypair.remote_index);
  StoreLe64(out + 8, counter);
  uint8_t* body = out + kTransportHeaderSize;
  if (!packet.empty()) std::memcpy(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  // Encrypts in place, with the tag written after the padded body. A 100-byte packet becomes 16 +
  // 112 + 16 = 144 bytes.
  Aead::Seal(keypair.send_key, Aead::CounterNonce(counter), {body, padded}, {}, {body, padded + crypto::kAeadTagSize});
  Transmit(peer, {out, kTransportHeaderSize + padded + crypto::kAeadTagSize});
  peer.send_keepalive.Stop();
  // Fires 15 s plus jitter after the first unanswered data packet. Later packets do not move the
  // deadline, or a steady sender would never notice a dead peer.
  if (!packet.empty() && !peer.new_handshake.pending()) {
    peer.new_handshake.Arm(now_() + kKeepaliveTimeout + kRekeyTimeout + Jitter());
  }
  return true;
}

void Device::SendInitiation(Peer& peer, bool is_retry) {
  // A fresh request starts a new round with full retry counts, even if the 5 s limit below holds
  // the message itself back.
  if (!is_retry) {
    peer.handshake_attempts = 0;
    peer.quick_retries = 0;
  }
  const auto now = now_();
  // Retries come from the retransmit timer, which keeps its own pace.
  if (!is_retry && peer.last_sent_handshake && now - *peer.last_sent_handshake < kRekeyTimeout) return;
  peer.last_sent_handshake = now;

  // Unregisters the earlier attempt's index, so a late response to it is ignored.
  DropHandshake(peer);
  std::array<uint8_t, kInitiationSize> msg{};
  StoreLe32(msg.data(), kTypeInitiation);
  auto handshake = noise::IKpsk2::Initiator(WireGuardParams(), private_key_, peer.key);
  const Tai64n timestamp = timestamps_.Next();
  if (!handshake.WriteMessage1(timestamp, std::span(msg).subspan(8, noise::Message1Size(timestamp.size())))) return;
  peer.handshake = std::move(handshake);
  peer.handshake_state = HandshakeState::kInitiationCreated;
  peer.handshake_local_index = NewIndex();
  indices_[peer.handshake_local_index] = {&peer, nullptr};
  StoreLe32(msg.data() + 4, peer.handshake_local_index);
  AddMacs(peer, msg);
  ++peer.stats.handshake_initiations_sent;
  Transmit(peer, msg, /*initiation=*/true);
  peer.send_keepalive.Stop();
  peer.retransmit_handshake.Arm(now + (QuickRetryDue(peer) ? quick_retry_interval_ : kRekeyTimeout) + Jitter());
}

void Device::AddMacs(Peer& peer, std::span<uint8_t> msg) {
  const size_t mac1_at = msg.size() - 32, mac2_at = msg.size() - 16;
  auto mac1 = Blake2s::Mac16(peer.mac1_key, msg.first(mac1_at));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + mac1_at);
  // mac1 must be in place before mac2 is computed, because mac2 covers it. In an initiation they
  // occupy bytes 116-131 and 132-147. Without a cookie younger than 120 s, mac2 stays zero.
  peer.last_mac1_sent = mac1;
  Blake2s::Mac mac2{};
  if (peer.cookie && now_() - peer.cookie_time < kCookieRefreshTime) {
    mac2 = Blake2s::Mac16(*peer.cookie, msg.first(mac2_at));
  }
  std::copy(mac2.begin(), mac2.end(), msg.begin() + mac2_at);
}

// ---- sessions ----

void Device::BeginSession(Peer& peer, bool initiator) {
  auto keys = peer.handshake->Split();
  auto keypair = std::make_unique<Keypair>();
  // Split returns the initiator's sending key first, so the two sides take the pair in opposite
  // order.
  keypair->send_key = initiator ? keys[0] : keys[1];
  keypair->receive_key = initiator ? keys[1] : keys[0];
  keypair->initiator = initiator;
  keypair->created = now_();
  keypair->local_index = peer.handshake_local_index;
  keypair->remote_index = peer.handshake_remote_index;
  indices_[keypair->local_index] = {&peer, keypair.get()};
  peer.handshake_local_index = 0;  // the index now belongs to the keypair
  peer.handshake.reset();
  peer.handshake_state = HandshakeState::kNone;

  if (initiator) {
    // The response proves that the peer has the keys, so an initiator uses the session at once. An
    // unconfirmed next is newer than current, so it is the one kept as previous.
    if (peer.next) {
      DropKeypair(peer.previous);
      peer.previous = std::move(peer.next);
      DropKeypair(peer.current);
    } else {
      DropKeypair(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = std::move(keypair);
  } else {
    // A responder cannot yet know that its response arrived. The session waits in next, while
    // current keeps carrying our traffic.
    DropKeypair(peer.next);
    peer.next = std::move(keypair);
    DropKeypair(peer.previous);
  }
  // Each new session restarts this countdown of 3 x 180 = 540 s, so keys are dropped only after
  // that long without a new one.
  peer.zero_key_material.Arm(now_() + 3 * kRejectAfterTime);
}

// Returns true only for the packet that confirms next; later packets on the same keypair find it
// already current.
bool Device::ReceivedWithKeypair(Peer& peer, Keypair* keypair) {
  if (!peer.next || peer.next.get() != keypair) return false;
  DropKeypair(peer.previous);
  peer.previous = std::move(peer.current);
  peer.current = std::move(peer.next);
  return true;
}

void Device::HandshakeComplete(Peer& peer) {
  peer.retransmit_handshake.Stop();
  peer.handshake_attempts = 0;
  peer.sent_last_minute_handshake = false;
  peer.stats.last_handshake = now_();
}

void Device::KeepKeyFreshSending(Peer& peer) {
  const Keypair* keypair = peer.current.get();
  if (!keypair) return;
  // Only the initiator rekeys by age, which keeps both ends from starting handshakes at the same
  // moment. The old session still works from 120 s to 180 s, so traffic continues meanwhile.
  if (keypair->send_counter > kRekeyAfterMessages ||
      (keypair->initiator && now_() - keypair->created > kRekeyAfterTime)) {
    SendInitiation(peer, false);
  }
}

void Device::KeepKeyFreshReceiving(Peer& peer) {
  if (peer.sent_last_minute_handshake) return;
  const Keypair* keypair = peer.current.get();
  if (!keypair || !keypair->initiator) return;
  // For a side that mostly receives: past 180 - 10 - 5 = 165 s it renews the session before it
  // expires. The flag limits this to one request until a handshake completes.
  if (now_() - keypair->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    peer.sent_last_minute_handshake = true;
    SendInitiation(peer, false);
  }
}

void Device::DropKeypair(std::unique_ptr<Keypair>& keypair) {
  if (!keypair) return;
  auto it = indices_.find(keypair->local_index);
  // Erases the entry only if it still points to this keypair, then leaves the caller's slot empty.
  if (it != indices_.end() && it->second.keypair == keypair.get()) indices_.erase(it);
  keypair.reset();
}

void Device::DropHandshake(Peer& peer) {
  if (peer.handshake_local_index != 0) {
    auto it = indices_.find(peer.handshake_local_index);
    // Entries that carry a keypair belong to a session and are left in place.
    if (it != indices_.end() && !it->second.keypair) indices_.erase(it);
    peer.handshake_local_index = 0;
  }
  peer.handshake.reset();
  peer.handshake_state = HandshakeState::kNone;
}

void Device::ZeroKeyMaterial(Peer& peer) {
  DropKeypair(peer.previous);
  DropKeypair(peer.current);
  DropKeypair(peer.next);
  DropHandshake(peer);
}

// ---- timers ----

void Device::ExpireRetransmit(Peer& peer) {
  // Counts from 0 to 18 each allow another try, so a round has 19 retries at the usual pace before
  // it gives up. Quick retries are counted separately and do not use these up.
  if (peer.handshake_attempts > kMaxTimerHandshakes) {
    // Give up: nobody is answering. Whatever was waiting is stale by now.
    peer.send_keepalive.Stop();
    peer.staged.clear();
    if (!peer.zero_key_material.pending()) peer.zero_key_material.Arm(now_() + 3 * kRejectAfterTime);
    return;
  }
  if (QuickRetryDue(peer)) {
    ++peer.quick_retries;
  } else {
    ++peer.handshake_attempts;
  }
  SendInitiation(peer, /*is_retry=*/true);
}

void Device::Tick() {
  const auto now = now_();
  for (auto& [key, slot] : peers_) {
    Peer& peer = *slot;
    if (peer.retransmit_handshake.Due(now)) {
      // Timers are stopped before their handlers run, because a handler may arm the same timer
      // again, as SendInitiation does with this one; stopping afterwards would cancel the next
      // retry.
      peer.retransmit_handshake.Stop();
      ExpireRetransmit(peer);
    }
    if (peer.send_keepalive.Due(now)) {
      peer.send_keepalive.Stop();
      SendKeepalive(peer);
      if (peer.need_another_keepalive) {
        peer.need_another_keepalive = false;
        peer.send_keepalive.Arm(now + kKeepaliveTimeout);
      }
    }
    if (peer.new_handshake.Due(now)) {
      peer.new_handshake.Stop();
      SendInitiation(peer, false);
    }
    if (peer.zero_key_material.Due(now)) {
      peer.zero_key_material.Stop();
      ZeroKeyMaterial(peer);
    }
  }
}

// Returns the earliest armed deadline over all peers, possibly one already past, or nothing when
// no timer is armed. Sending and receiving change the timers, so an earlier answer can be out of
// date after either.
std::optional<Clock::time_point> Device::NextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](const Timer& t) {
    if (t.at && (!next || *t.at < *next)) next = t.at;
  };
  for (const auto& [key, peer] : peers_) {
    consider(peer->retransmit_handshake);
    consider(peer->send_keepalive);
    consider(peer->new_handshake);
    consider(peer->zero_key_material);
  }
  return next;
}

}  // namespace kiv::mesh::wireguard
