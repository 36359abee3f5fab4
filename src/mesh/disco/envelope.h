// The disco envelope every disco packet travels in, over UDP or DERP:
//   magic (6) | sender disco public key (32) | nonce (24) | NaCl box (16 + n)
// The box is sealed with the key shared between the two disco key pairs
// (Curve25519, XSalsa20-Poly1305) and holds one message (message.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh::disco {

// "TS" followed by the UTF-8 speech balloon.
inline constexpr std::array<uint8_t, 6> kMagic = {0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kBoxTagLen = 16;
inline constexpr size_t kEnvelopeHeaderLen = kMagic.size() + crypto::kKeySize + kNonceLen;  // 62
using Nonce = std::array<uint8_t, kNonceLen>;

// True when a datagram on the shared UDP socket (or a DERP packet) is disco
// rather than WireGuard. WireGuard packets start with a type byte 1..4, never
// with the magic's 0x54.
bool LooksLikeDisco(std::span<const uint8_t> packet);

// The sender's disco key of a packet that looks like disco.
std::optional<crypto::PublicKey> SenderDiscoKey(std::span<const uint8_t> packet);

// The key two disco key pairs share, computed once per peer. Wipes itself.
class SharedKey {
 public:
  // nullopt when the peer's key is a low-order point (no usable secret).
  static std::optional<SharedKey> Compute(const crypto::PrivateKey& mine, const crypto::PublicKey& peer);
  const crypto::SecretKey& secret() const { return secret_; }

 private:
  crypto::SecretKey secret_;
};

// A whole packet: the envelope around inner, sealed with a random nonce.
std::vector<uint8_t> Seal(const SharedKey& key, const crypto::PublicKey& sender_disco_key,
                          std::span<const uint8_t> inner);
// The same with a chosen nonce, for known-answer tests only.
std::vector<uint8_t> SealWithNonce(const SharedKey& key, const crypto::PublicKey& sender_disco_key,
                                   std::span<const uint8_t> inner, const Nonce& nonce);

// The inner bytes of a packet, or an error when it is not disco, is too short
// for a box, or the box does not open with this key (tampered, or sealed for
// someone else).
Result<std::vector<uint8_t>> Open(const SharedKey& key, std::span<const uint8_t> packet);

}  // namespace kiv::mesh::disco
