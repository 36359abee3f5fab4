// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include <optional>

#include "mesh/crypto/key.h"

namespace kiv::mesh::crypto {

class X25519 {
 public:
  struct KeyPair {
    PrivateKey private_key;
    PublicKey public_key;
  };

  // 32 random bytes, clamped as RFC 7748 and WireGuard do.
  static PrivateKey GeneratePrivate();
  static KeyPair Generate();
  static PublicKey PublicFromPrivate(const PrivateKey& private_key);
  // The shared secret, or nullopt when it is all zero (the peer sent a
  // low-order point), which every protocol here must treat as a failure.
  static std::optional<SecretKey> Dh(const PrivateKey& private_key, const PublicKey& public_key);
  // Clamps a scalar in place.
  static void Clamp(std::span<uint8_t, kKeySize> scalar);
};

}  // namespace kiv::mesh::crypto
