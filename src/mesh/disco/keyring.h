// Our disco key pair and the disco keys of the peers the control server told
// us about: seals messages to a peer, and opens what arrives, applying the
// rules on who may send what. Everything Open refuses is meant to be dropped
// without a reply. One thread uses a Keyring at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"
#include "mesh/disco/addr_port.h"
#include "mesh/disco/envelope.h"
#include "mesh/disco/message.h"

namespace kiv::mesh::disco {

// A peer as the netmap lists it.
struct PeerKeys {
  crypto::PublicKey node_key;
  crypto::PublicKey disco_key;
};

// Where a disco packet came from.
struct Source {
  enum class Via { kUdp, kDerp };
  Via via = Via::kUdp;
  AddrPort udp;                     // kUdp: the datagram's source
  crypto::PublicKey derp_node_key;  // kDerp: the relay's source node key
  uint16_t derp_region = 0;         // kDerp: the region it arrived on

  static Source Udp(const AddrPort& from) { return {Via::kUdp, from, {}, 0}; }
  static Source Derp(const crypto::PublicKey& node_key, uint16_t region) { return {Via::kDerp, {}, node_key, region}; }
};

struct Received {
  crypto::PublicKey disco_key;
  // The sending peer's node key, when the packet names it unambiguously:
  // the DERP source, a Ping's own node key, or the only peer with this disco key.
  std::optional<crypto::PublicKey> node_key;
  Message message;
};

// The Pong answering a Ping on the path it came by: it reports the UDP
// source as seen here, or over DERP the stand-in address of the region.
Pong PongFor(const Ping& ping, const Source& from);

class Keyring {
 public:
  explicit Keyring(const crypto::PrivateKey& disco_private);

  const crypto::PublicKey& public_key() const { return public_key_; }

  // Replaces the known peers. Shared keys of disco keys still present are kept.
  void SetPeers(const std::vector<PeerKeys>& peers);
  bool IsKnown(const crypto::PublicKey& disco_key) const { return peers_.contains(disco_key); }

  // A sealed packet to a known peer's disco key.
  Result<std::vector<uint8_t>> Seal(const crypto::PublicKey& peer_disco_key, const Message& message) const;

  // Opens a packet. Refused: packets that are not disco, disco keys not in
  // the netmap, boxes that do not open, malformed or unknown messages, and a
  // CallMeMaybe that did not come over DERP from the node whose netmap entry
  // carries this disco key.
  Result<Received> Open(std::span<const uint8_t> packet, const Source& from) const;

 private:
  struct Peer {
    SharedKey shared;
    std::vector<crypto::PublicKey> node_keys;  // usually one
  };
  crypto::PrivateKey private_key_;
  crypto::PublicKey public_key_;
  std::map<crypto::PublicKey, Peer> peers_;  // by disco key
};

}  // namespace kiv::mesh::disco
