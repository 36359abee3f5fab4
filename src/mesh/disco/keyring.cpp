/*
 * Maps each peer's disco key to its shared key and the node keys listed with it, and seals and
 * opens packets through that map. SetPeers must have listed a disco key before Seal or Open
 * accepts it. Open goes from the claimed sender key to the shared key, the box and the message,
 * and only then decides which node sent it.
 */
#include "mesh/disco/keyring.h"

#include <algorithm>

#include "mesh/crypto/x25519.h"

namespace kiv::mesh::disco {

Pong PongFor(const Ping& ping, const Source& from) {
  return Pong{ping.tx_id, from.via == Source::Via::kDerp ? DerpMagicAddr(from.derp_region) : from.udp};
}

Keyring::Keyring(const crypto::PrivateKey& disco_private)
    : private_key_(disco_private), public_key_(crypto::X25519::PublicFromPrivate(disco_private)) {}

void Keyring::SetPeers(const std::vector<PeerKeys>& peers) {
  // The new map is built aside while the old one still supplies shared keys, then replaces it, so
  // peers that are no longer listed drop out. Reuse is sound because private_key_ stays the same
  // for the Keyring's life.
  std::map<crypto::PublicKey, Peer> next;
  for (const auto& p : peers) {
    if (p.disco_key.IsZero()) continue;  // a peer that does not speak disco
    auto it = next.find(p.disco_key);
    if (it == next.end()) {
      auto old = peers_.find(p.disco_key);
      std::optional<SharedKey> shared;
      if (old != peers_.end()) {
        shared = old->second.shared;
      } else {
        shared = SharedKey::Compute(private_key_, p.disco_key);
      }
      if (!shared) continue;  // a low-order key can never seal or open anything
      it = next.emplace(p.disco_key, Peer{*shared, {}}).first;
    }
    // Peers with the same disco key share one entry: the first creates it, later ones only add
    // their node key.
    it->second.node_keys.push_back(p.node_key);
  }
  peers_ = std::move(next);
}

Result<std::vector<uint8_t>> Keyring::Seal(const crypto::PublicKey& peer_disco_key, const Message& message) const {
  auto it = peers_.find(peer_disco_key);
  if (it == peers_.end()) return Error::New("disco key " + peer_disco_key.Hex() + " is not a known peer");
  auto inner = EncodeMessage(message);
  auto packet = disco::Seal(it->second.shared, public_key_, inner);
  // The plaintext copy is cleared once the sealed packet exists.
  crypto::Wipe(inner);
  return packet;
}

Result<Received> Keyring::Open(std::span<const uint8_t> packet, const Source& from) const {
  auto sender = SenderDiscoKey(packet);
  if (!sender) return Error::New("not a disco packet");
  auto it = peers_.find(*sender);
  if (it == peers_.end()) return Error::New("disco packet from unknown disco key");
  const Peer& peer = it->second;
  auto inner = disco::Open(peer.shared, packet);
  if (!inner) return inner.error();
  auto message = ParseMessage(*inner);
  if (!message) return Error::Wrap(message.error(), "disco message");

  Received r{*sender, std::nullopt, std::move(*message)};
  auto is_peer_node = [&](const crypto::PublicKey& k) {
    return std::find(peer.node_keys.begin(), peer.node_keys.end(), k) != peer.node_keys.end();
  };
  if (from.via == Source::Via::kDerp) {
    // There is no fallback on this branch: a relay source not listed with this disco key leaves
    // node_key empty, even when the key has just one node.
    if (is_peer_node(from.derp_node_key)) r.node_key = from.derp_node_key;
  } else if (const auto* ping = std::get_if<Ping>(&r.message); ping != nullptr && is_peer_node(ping->node_key)) {
    r.node_key = ping->node_key;
  } else if (peer.node_keys.size() == 1) {
    // A Ping over UDP that names an unlisted node also ends up here, so with a single peer the
    // listed key is used, not the one in the message.
    r.node_key = peer.node_keys.front();
  }

  if (std::holds_alternative<CallMeMaybe>(r.message)) {
    if (from.via != Source::Via::kDerp) return Error::New("call-me-maybe not over DERP");
    // node_key can be empty here only because the relay's source failed the is_peer_node test
    // above.
    if (!r.node_key) return Error::New("call-me-maybe from a node whose disco key differs");
  }
  return r;
}

}  // namespace kiv::mesh::disco
