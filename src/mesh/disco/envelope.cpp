/*
 * Wraps inner bytes in the disco envelope and takes them out again with libsodium's
 * precomputed-key box calls. A SharedKey is computed once from our private and the peer's public
 * key and then serves both directions. A receiver reads the sender's key from the clear header
 * with SenderDiscoKey, finds the matching SharedKey and passes it to Open.
 */
#include "mesh/disco/envelope.h"

#include <sodium.h>

#include <algorithm>

namespace kiv::mesh::disco {

// The libsodium calls below take raw pointers and assume these lengths, so a mismatch has to stop
// the build.
static_assert(crypto_box_NONCEBYTES == kNonceLen);
static_assert(crypto_box_MACBYTES == kBoxTagLen);
static_assert(crypto_box_BEFORENMBYTES == crypto::kKeySize);

bool LooksLikeDisco(std::span<const uint8_t> packet) {
  return packet.size() >= kEnvelopeHeaderLen && std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}

std::optional<crypto::PublicKey> SenderDiscoKey(std::span<const uint8_t> packet) {
  if (!LooksLikeDisco(packet)) return std::nullopt;
  // LooksLikeDisco has checked for a full header, which the fixed-size first needs. The key is
  // only a claim until the box opens.
  return crypto::PublicKey(packet.subspan(kMagic.size()).first<crypto::kKeySize>());
}

std::optional<SharedKey> SharedKey::Compute(const crypto::PrivateKey& mine, const crypto::PublicKey& peer) {
  crypto::EnsureSodium();
  SharedKey key;
  if (crypto_box_beforenm(key.secret_.data(), peer.data(), mine.data()) != 0) return std::nullopt;
  return key;
}

std::vector<uint8_t> SealWithNonce(const SharedKey& key, const crypto::PublicKey& sender_disco_key,
                                   std::span<const uint8_t> inner, const Nonce& nonce) {
  std::vector<uint8_t> out(kEnvelopeHeaderLen + kBoxTagLen + inner.size());
  auto at = std::copy(kMagic.begin(), kMagic.end(), out.begin());
  at = std::copy(sender_disco_key.bytes.begin(), sender_disco_key.bytes.end(), at);
  std::copy(nonce.begin(), nonce.end(), at);
  // Cannot fail: the shared key was computed and checked already.
  crypto_box_easy_afternm(out.data() + kEnvelopeHeaderLen, inner.data(), inner.size(), nonce.data(),
                          key.secret().data());
  return out;
}

std::vector<uint8_t> Seal(const SharedKey& key, const crypto::PublicKey& sender_disco_key,
                          std::span<const uint8_t> inner) {
  // Each packet needs a fresh nonce: two messages sealed with the same key and nonce would reveal
  // the XOR of their contents.
  Nonce nonce;
  crypto::RandomBytes(nonce);
  return SealWithNonce(key, sender_disco_key, inner, nonce);
}

Result<std::vector<uint8_t>> Open(const SharedKey& key, std::span<const uint8_t> packet) {
  if (!LooksLikeDisco(packet)) return Error::New("not a disco packet");
  // Without this check the subtraction below would wrap: a 70-byte packet leaves an 8-byte box,
  // and 8 - 16 is a huge size_t. A packet of exactly 78 bytes passes and gives empty inner bytes.
  if (packet.size() < kEnvelopeHeaderLen + kBoxTagLen) return Error::New("disco packet too short for its box");
  const uint8_t* nonce = packet.data() + kMagic.size() + crypto::kKeySize;
  auto box = packet.subspan(kEnvelopeHeaderLen);
  std::vector<uint8_t> inner(box.size() - kBoxTagLen);
  if (crypto_box_open_easy_afternm(inner.data(), box.data(), box.size(), nonce, key.secret().data()) != 0) {
    return Error::New("disco box does not open");
  }
  return inner;
}

}  // namespace kiv::mesh::disco
