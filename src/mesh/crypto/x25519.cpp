/*
 * Generates X25519 key pairs and computes shared secrets through libsodium. Private keys are
 * random bytes clamped into valid scalars; public keys and shared secrets are scalar
 * multiplications by them.
 */
#include "mesh/crypto/x25519.h"

#include <sodium.h>

namespace kiv::mesh::crypto {

void X25519::Clamp(std::span<uint8_t, kKeySize> scalar) {
  // 248 clears the low three bits, making the scalar a multiple of 8. In the last byte the top bit
  // is cleared and the next one set, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

PrivateKey X25519::GeneratePrivate() {
  PrivateKey key;
  RandomBytes(key.mutable_span());
  Clamp(key.mutable_span());
  return key;
}

X25519::KeyPair X25519::Generate() {
  KeyPair pair;
  pair.private_key = GeneratePrivate();
  pair.public_key = PublicFromPrivate(pair.private_key);
  return pair;
}

PublicKey X25519::PublicFromPrivate(const PrivateKey& private_key) {
  EnsureSodium();
  PublicKey pub;
  crypto_scalarmult_curve25519_base(pub.bytes.data(), private_key.data());
  return pub;
}

std::optional<SecretKey> X25519::Dh(const PrivateKey& private_key, const PublicKey& public_key) {
  EnsureSodium();
  SecretKey shared;
  // libsodium fails exactly when the result is all zero.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace kiv::mesh::crypto
