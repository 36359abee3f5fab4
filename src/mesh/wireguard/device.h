// A userspace WireGuard device: handshakes in both roles, transport data,
// cookies under load, cryptokey routing and the protocol's timers. It owns no
// sockets and no threads: the owner feeds it datagrams from the transport, IP
// packets from the stack, and calls Tick, all from one event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesh/crypto/key.h"
#include "mesh/wireguard/ip_prefix.h"
#include "mesh/wireguard/tai64n.h"

namespace kiv::mesh::wireguard {

using crypto::PrivateKey;
using crypto::PublicKey;
using Clock = std::chrono::steady_clock;
using ClockFn = std::function<Clock::time_point()>;

// Beneath WireGuard: moves datagrams to and from peers. The endpoint is an
// opaque text the transport understands ("udp:127.0.0.1:51820", "derp:1",
// ...), learned from where a peer's authenticated packets came from or set by
// the owner. Send must not call back into the Device before it returns. A
// cookie reply to a sender not yet identified goes to the zero key; route it
// by endpoint.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(const PublicKey& peer, const std::string& endpoint, std::span<const uint8_t> datagram) = 0;
};

struct PeerStats {
  bool handshake_done = false;  // a session key exists that we may send with
  std::optional<Clock::time_point> last_handshake;
  uint64_t tx_bytes = 0;  // datagram bytes handed to the transport
  uint64_t rx_bytes = 0;  // authenticated datagram bytes received
  uint64_t handshake_initiations_sent = 0;
  std::string endpoint;
};

class Peer;
struct Keypair;

class Device {
 public:
  explicit Device(PrivateKey self, Transport& transport, ClockFn now = Clock::now);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const PublicKey& public_key() const { return public_key_; }

  // Adds or replaces a peer. The endpoint may be empty until the owner or the
  // peer's first authenticated packet supplies one.
  void AddPeer(const PublicKey& peer, std::vector<IpPrefix> allowed_ips, std::string endpoint);
  void RemovePeer(const PublicKey& peer);
  // Sets where the peer is reached: new handshakes always start there, while
  // replies and data follow the peer's authenticated packets.
  void SetPeerEndpoint(const PublicKey& peer, std::string endpoint);
  // The peer is no longer reachable at endpoint (it left that relay region):
  // if that is where its packets go, they go to the owner's endpoint again.
  void ForgetPeerEndpoint(const PublicKey& peer, const std::string& endpoint);

  // A datagram from the transport. Anything malformed, forged, replayed or
  // from an unknown peer is dropped silently.
  void HandleDatagram(std::span<const uint8_t> datagram, const std::string& from_endpoint);
  // An IP packet from the stack. The peer is chosen by destination address;
  // without a session the packet is queued and a handshake starts.
  void SendPacket(std::span<const uint8_t> ip_packet);
  // Decrypted packets whose source lies in the sending peer's allowed IPs. It
  // may call SendPacket; it must not destroy the Device.
  std::function<void(std::span<const uint8_t> ip_packet)> on_packet;

  // Runs due timers; call every ~100 ms or at NextDeadline().
  void Tick();
  std::optional<Clock::time_point> NextDeadline() const;

  std::optional<PeerStats> GetPeerStats(const PublicKey& peer) const;

  // Handshake messages per second above which this device counts as under
  // load and demands cookies (mac2) before doing any Diffie-Hellman work.
  void SetUnderLoadThreshold(int handshakes_per_second) { under_load_threshold_ = handshakes_per_second; }

  // While packets wait for a first session, retries the initiation every
  // interval (plus jitter) up to count times before falling back to the
  // protocol's pace of one every five seconds. A peer that has not yet heard
  // of us from its control server drops our first initiations; someone
  // dialling it should not wait five seconds per try. Off by default.
  void SetQuickHandshakeRetries(Clock::duration interval, int count);

 private:
  // What one of our receiver indices stands for: a peer's pending handshake
  // (keypair null) or one of its session keypairs.
  struct IndexEntry {
    Peer* peer = nullptr;
    Keypair* keypair = nullptr;
  };

  void HandleInitiation(std::span<const uint8_t> msg, const std::string& from);
  void HandleResponse(std::span<const uint8_t> msg, const std::string& from);
  void HandleCookieReply(std::span<const uint8_t> msg);
  void HandleTransport(std::span<const uint8_t> msg, const std::string& from);
  // Whether a handshake message with a valid mac1 may cost us Diffie-Hellman
  // work; under load it must carry a valid mac2, else it gets a cookie reply.
  bool AdmitHandshake(std::span<const uint8_t> msg, const std::string& from, const PublicKey& reply_to);
  bool CheckMac1(std::span<const uint8_t> msg) const;
  void AddMacs(Peer& peer, std::span<uint8_t> msg);

  void SendInitiation(Peer& peer, bool is_retry);
  void SendResponse(Peer& peer);
  void SendStaged(Peer& peer);
  void SendKeepalive(Peer& peer);
  bool SealAndSend(Peer& peer, Keypair& keypair, std::span<const uint8_t> packet);
  void BeginSession(Peer& peer, bool initiator);
  bool ReceivedWithKeypair(Peer& peer, Keypair* keypair);
  void KeepKeyFreshSending(Peer& peer);
  void KeepKeyFreshReceiving(Peer& peer);
  void HandshakeComplete(Peer& peer);
  void ExpireRetransmit(Peer& peer);
  void ZeroKeyMaterial(Peer& peer);
  void DropKeypair(std::unique_ptr<Keypair>& keypair);
  void DropHandshake(Peer& peer);
  void Transmit(Peer& peer, std::span<const uint8_t> datagram, bool initiation = false);
  bool QuickRetryDue(const Peer& peer) const;
  void LearnEndpoint(Peer& peer, const std::string& from);

  Peer* PeerForAddress(const IpAddress& ip);
  uint32_t NewIndex();
  Clock::duration Jitter();

  PrivateKey private_key_;
  PublicKey public_key_;
  Transport& transport_;
  ClockFn now_;

  std::unordered_map<PublicKey, std::unique_ptr<Peer>, crypto::PublicKeyHash> peers_;
  std::unordered_map<uint32_t, IndexEntry> indices_;  // our receiver indices

  // Keys derived from our own public key: mac1 of messages to us, and the
  // seal of the cookies we hand out.
  std::array<uint8_t, 32> mac1_key_{};
  crypto::SecretKey cookie_seal_key_;
  crypto::SecretKey cookie_secret_;  // renewed every two minutes
  std::optional<Clock::time_point> cookie_secret_time_;

  int under_load_threshold_ = 64;
  Clock::duration quick_retry_interval_{};
  int quick_retry_count_ = 0;
  Clock::time_point load_window_start_{};
  int load_window_count_ = 0;
  Clock::time_point under_load_until_{};

  Tai64nClock timestamps_;

  // Reused for every transport packet so the data path does not allocate.
  std::vector<uint8_t> send_buffer_;
  std::vector<uint8_t> receive_buffer_;
};

}  // namespace kiv::mesh::wireguard
