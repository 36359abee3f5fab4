// Feeds arbitrary bytes to the disco readers as they would arrive on the
// shared UDP socket or over DERP: the envelope and keyring (with fixed keys,
// so a seed sealed for them stays meaningful), the inner message parser, and
// the path state machine with whatever message parses. A message that parses
// must seal, open and parse back to itself.
//
// Input: [flags][bytes...]; flags bit 0: over DERP, bit 1: bytes are an inner
// message rather than a whole packet, bits 2..7: clock step in 100 ms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "mesh/disco/keyring.h"
#include "mesh/disco/peer_path.h"

namespace disco = kiv::mesh::disco;
namespace crypto = kiv::mesh::crypto;

namespace {

crypto::PrivateKey FixedKey(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  crypto::PrivateKey k(b);
  return k;
}

struct World {
  disco::Keyring me{FixedKey(1)};
  disco::Keyring peer{FixedKey(2)};
  crypto::PublicKey peer_node;
  disco::PeerPath path;
  disco::TimePoint now = disco::TimePoint{} + std::chrono::hours(1);
  World() {
    peer_node.bytes.fill(3);
    me.SetPeers({{peer_node, peer.public_key()}});
    peer.SetPeers({{peer_node, me.public_key()}});
    disco::Actions a;
    path.SetDiscoKey(peer.public_key(), now, a);
    path.SetEndpoints({*disco::AddrPort::Parse("198.18.2.2:41641")}, now, a);
  }
};

void Drive(World& w, const disco::Message& m, const disco::AddrPort& from) {
  disco::Actions a;
  if (const auto* ping = std::get_if<disco::Ping>(&m)) {
    (void)w.path.OnUdpPing(w.now, from, ping->tx_id, a);
  } else if (const auto* pong = std::get_if<disco::Pong>(&m)) {
    (void)w.path.OnPong(w.now, pong->tx_id, from, a);
  } else {
    w.path.OnCallMeMaybe(w.now, std::get<disco::CallMeMaybe>(m).endpoints, a);
  }
  (void)w.path.OnSend(w.now, a);
  w.path.OnTimer(w.now, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  w.now += std::chrono::milliseconds(100) * (flags >> 2);
  const auto from = *disco::AddrPort::Parse("198.18.2.2:41641");
  disco::Source source = (flags & 1) ? disco::Source::Derp(w.peer_node, 1) : disco::Source::Udp(from);

  std::optional<disco::Message> message;
  if (flags & 2) {
    auto m = disco::ParseMessage(bytes);
    if (!m) return 0;
    message = *m;
  } else {
    (void)disco::LooksLikeDisco(bytes);
    auto r = w.me.Open(bytes, source);
    if (!r) return 0;
    message = r->message;
  }
  Drive(w, *message, from);

  auto sealed = w.peer.Seal(w.me.public_key(), *message);
  if (!sealed) abort();
  auto back = w.me.Open(*sealed, disco::Source::Derp(w.peer_node, 1));
  if (!back || !(back->message == *message)) abort();
  return 0;
}
