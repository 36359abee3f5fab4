/*
 * Converts keys between raw bytes and prefixed hex text, and leaves key generation and derivation
 * to crypto::X25519. Both parsers check the prefix before they decode, and return a key only when
 * FromHex accepts all that follows it.
 */
#include "mesh/tailcfg/key_text.h"

#include <array>

#include "common/quote.h"
#include "mesh/crypto/x25519.h"

namespace kiv::mesh {

std::string KeyText(std::string_view prefix, const crypto::PublicKey& key) {
  return std::string(prefix) + crypto::ToHex(key.bytes);
}

std::string PrivateKeyText(const crypto::SecretKey& key) {
  return std::string(kPrivatePrefix) + crypto::ToHex(key.span());
}

Result<crypto::PublicKey> ParseKeyText(std::string_view prefix, std::string_view text) {
  if (text.substr(0, prefix.size()) != prefix) {
    return Error::New("key " + Quote(text.substr(0, 16)) + " lacks prefix " + Quote(prefix));
  }
  crypto::PublicKey key;
  if (!crypto::FromHex(text.substr(prefix.size()), key.bytes)) {
    return Error::New("key with prefix " + Quote(prefix) + " is not 64 hex digits");
  }
  return key;
}

Result<crypto::SecretKey> ParsePrivateKeyText(std::string_view text) {
  if (text.substr(0, kPrivatePrefix.size()) != kPrivatePrefix) return Error::New("private key lacks prefix \"privkey:\"");
  std::array<uint8_t, crypto::kKeySize> raw{};
  // The result is held in ok so that raw is wiped on failure too; returning at once would leave
  // decoded key bytes on the stack. Neither error here quotes the input, which may hold the
  // secret.
  bool ok = crypto::FromHex(text.substr(kPrivatePrefix.size()), raw);
  crypto::SecretKey key(raw);
  crypto::Wipe(raw);
  if (!ok) return Error::New("private key is not 64 hex digits");
  return key;
}

crypto::SecretKey NewPrivateKey() { return crypto::X25519::GeneratePrivate(); }

crypto::PublicKey PublicFromPrivate(const crypto::SecretKey& key) { return crypto::X25519::PublicFromPrivate(key); }

}  // namespace kiv::mesh
