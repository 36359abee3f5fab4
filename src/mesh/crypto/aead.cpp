#include "mesh/crypto/aead.h"

#include <sodium.h>

#include <cassert>
#include <cstdlib>

namespace kiv::mesh::crypto {
namespace {

// Contract violations here would silently read or write out of bounds inside
// the cipher, so they stop the process even in release builds.
void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Aead::Nonce Aead::CounterNonce(uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

Aead::Nonce Aead::CounterNonceBigEndian(uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

void Aead::Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain,
                std::span<const uint8_t> aad, std::span<uint8_t> out) {
  Require(out.size() == plain.size() + kTagSize);
  EnsureSodium();
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plain.data(), plain.size(), aad.data(), aad.size(),
                                            nullptr, nonce.data(), key.data());
}

bool Aead::Open(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  Require(out.size() == sealed.size() - kTagSize);
  EnsureSodium();
  unsigned long long out_len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                   aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

void XAead::Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain,
                 std::span<const uint8_t> aad, std::span<uint8_t> out) {
  Require(out.size() == plain.size() + kTagSize);
  EnsureSodium();
  unsigned long long out_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAead::Open(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> sealed,
                 std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  Require(out.size() == sealed.size() - kTagSize);
  EnsureSodium();
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                    aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace kiv::mesh::crypto
