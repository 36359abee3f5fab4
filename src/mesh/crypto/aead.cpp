#include "mesh/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kiv::mesh::crypto {
namespace {

// Contract violations here would silently read or write out of bounds inside
// the cipher, so they stop the process even in release builds.
void Require(bool ok) {
  if (!ok) std::abort();
}

// ChaCha20-Poly1305 goes through OpenSSL: on the machines we measured its
// vectorised code seals tunnel-sized packets markedly faster than libsodium's
// (bench/mesh/crypto_bench.cpp compares both). One context per thread and
// direction, set up once, so sealing a packet allocates nothing.
class EvpContext {
 public:
  explicit EvpContext(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    Require(ctx_ != nullptr);
    Require(EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1);
  }
  ~EvpContext() { EVP_CIPHER_CTX_free(ctx_); }
  EvpContext(const EvpContext&) = delete;
  EvpContext& operator=(const EvpContext&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* SealContext() {
  thread_local EvpContext ctx(true);
  return ctx.get();
}

EVP_CIPHER_CTX* OpenContext() {
  thread_local EvpContext ctx(false);
  return ctx.get();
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

void Aead::Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
                std::span<uint8_t> out) {
  Require(out.size() == plain.size() + kTagSize && plain.size() <= INT_MAX && aad.size() <= INT_MAX);
  EVP_CIPHER_CTX* ctx = SealContext();
  int len = 0;
  Require(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 1) == 1);
  if (!aad.empty()) Require(EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  int written = 0;
  if (!plain.empty()) {
    Require(EVP_CipherUpdate(ctx, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1);
  }
  uint8_t none[1];  // ChaCha20 is a stream cipher: the final step writes nothing
  Require(EVP_CipherFinal_ex(ctx, none, &len) == 1 && len == 0);
  Require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1);
}

bool Aead::Open(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
                std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  Require(out.size() == sealed.size() - kTagSize && sealed.size() <= INT_MAX && aad.size() <= INT_MAX);
  EVP_CIPHER_CTX* ctx = OpenContext();
  int len = 0;
  // The tag is copied out first because out may overlap sealed.
  std::array<uint8_t, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  Require(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 0) == 1);
  Require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1);
  if (!aad.empty()) Require(EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  int written = 0;
  if (!out.empty()) {
    Require(EVP_CipherUpdate(ctx, out.data(), &written, sealed.data(), static_cast<int>(out.size())) == 1);
  }
  uint8_t none[1];
  if (EVP_CipherFinal_ex(ctx, none, &len) != 1) {
    // Callers must not see unauthenticated plaintext.
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

void XAead::Seal(const SecretKey& key, const Nonce& nonce, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
                 std::span<uint8_t> out) {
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
