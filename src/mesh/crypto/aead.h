// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) for
// WireGuard and Noise transport, XChaCha20-Poly1305 (24-byte nonce) for
// WireGuard cookie replies.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mesh/crypto/key.h"

namespace kiv::mesh::crypto {

inline constexpr size_t kAeadTagSize = 16;

class Aead {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = kAeadTagSize;
  using Nonce = std::array<uint8_t, kNonceSize>;

  // 4 zero bytes then the counter little-endian: the nonce of WireGuard and
  // of the Noise ChaChaPoly cipher.
  static Nonce CounterNonce(uint64_t counter);
  // 4 zero bytes then the counter big-endian, for transports that chose that order.
  static Nonce CounterNonceBigEndian(uint64_t counter);

  // out.size() must be plain.size() + kTagSize. out may start at plain.data()
  // (sealing in place); any other overlap is not allowed.
  static void Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain,
                   std::span<const uint8_t> aad, std::span<uint8_t> out);
  // out.size() must be sealed.size() - kTagSize (sealed must hold a tag). out
  // may start at sealed.data(). Returns false, leaving out unspecified, when
  // the tag does not verify.
  [[nodiscard]] static bool Open(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> aad, std::span<uint8_t> out);
};

class XAead {
 public:
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = kAeadTagSize;
  using Nonce = std::array<uint8_t, kNonceSize>;

  // Same contracts as Aead.
  static void Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain,
                   std::span<const uint8_t> aad, std::span<uint8_t> out);
  [[nodiscard]] static bool Open(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> aad, std::span<uint8_t> out);
};

}  // namespace kiv::mesh::crypto
