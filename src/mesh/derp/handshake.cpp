/*
 * Turns the two login messages into JSON, seals them with libsodium's crypto_box, and reverses
 * this on receipt. Seal and Open do the cryptography for both directions, while the four public
 * functions add the JSON fields and the size checks. The client's message carries its public key
 * in clear, because the server needs that key to open the box; the server's message omits its own,
 * which the client already has.
 */
#include "mesh/derp/handshake.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kiv::mesh::derp {

namespace {

void EnsureSodium() {
  // A function-local static is initialised once even with concurrent callers, so each entry point
  // can call this cheaply before using libsodium.
  static const bool kReady = [] { return sodium_init() >= 0; }();
  (void)kReady;
}

Result<std::vector<uint8_t>> Seal(const PrivateKey& from, const Key& to, const std::string& plain, bool with_sender_key,
                          const Key& sender_key) {
  EnsureSodium();
  std::vector<uint8_t> out;
  if (with_sender_key) out.insert(out.end(), sender_key.begin(), sender_key.end());
  size_t nonce_at = out.size();
  // After the optional key come nonce, authentication tag and ciphertext. With the key, 40 bytes
  // of text take 32 + 24 + 16 + 40 = 112 bytes.
  out.resize(nonce_at + crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
  // Taken after the resize, which may move the buffer.
  uint8_t* nonce = out.data() + nonce_at;
  // A nonce must not repeat for the same pair of keys; 24 random bytes make a repeat negligible.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                      nonce, to.data(), from.bytes.data()) != 0) {
    return Error::New("derp: cannot seal to this public key");
  }
  return out;
}

Result<std::string> Open(const PrivateKey& self, const Key& peer, std::span<const uint8_t> nonce_and_box) {
  EnsureSodium();
  // Guards the two subtractions below from wrapping. Exactly 40 bytes is accepted here and yields
  // empty text, which the callers' JSON parse then rejects.
  if (nonce_and_box.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) return Error::New("sealed info too short");
  const uint8_t* nonce = nonce_and_box.data();
  const uint8_t* box = nonce + crypto_box_NONCEBYTES;
  size_t box_len = nonce_and_box.size() - crypto_box_NONCEBYTES;
  std::string plain(box_len - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<uint8_t*>(plain.data()), box, box_len, nonce, peer.data(),
                           self.bytes.data()) != 0) {
    return Error::New("cannot open sealed info");
  }
  return plain;
}

}  // namespace

PrivateKey::PrivateKey(std::span<const uint8_t, 32> b) { std::copy(b.begin(), b.end(), bytes.begin()); }

// sodium_memzero is used because a compiler may drop a plain memset on memory about to die. Each
// copy of a key wipes its own bytes.
PrivateKey::~PrivateKey() { sodium_memzero(bytes.data(), bytes.size()); }

PrivateKey PrivateKey::Generate() {
  EnsureSodium();
  PrivateKey k;
  randombytes_buf(k.bytes.data(), k.bytes.size());
  // Clamping clears the low three bits of the first byte and the top bit of the last, and sets the
  // bit below that. A first byte of 0xFF becomes 0xF8; a last byte of 0x00 becomes 0x40.
  k.bytes[0] &= 248;
  k.bytes[31] = (k.bytes[31] & 127) | 64;
  return k;
}

Key PrivateKey::Public() const {
  EnsureSodium();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), bytes.data());
  return pub;
}

Result<std::vector<uint8_t>> SealClientInfo(const PrivateKey& client, const Key& server_public, const ClientInfo& info) {
  nlohmann::json j;
  j["version"] = info.version;
  j["CanAckPings"] = info.can_ack_pings;
  if (!info.app_name.empty()) j["AppName"] = info.app_name;
  return Seal(client, server_public, j.dump(), true, client.Public());
}

Result<OpenedClientInfo> OpenClientInfo(const PrivateKey& server, std::span<const uint8_t> payload) {
  // A first bound only: payloads of 56 to 71 bytes pass here, but Open refuses them for lack of a
  // full tag.
  if (payload.size() < kKeyLen + kNonceLen) {
    return Error::New(fmt::format("derp: client info too short ({} bytes)", payload.size()));
  }
  if (payload.size() > kMaxClientInfoLen) {
    return Error::New(fmt::format("derp: client info too long ({} bytes)", payload.size()));
  }
  OpenedClientInfo out;
  // This key is just a claim until Open succeeds with it.
  std::memcpy(out.client_key.data(), payload.data(), kKeyLen);
  auto plain = Open(server, out.client_key, payload.subspan(kKeyLen));
  if (!plain) return Error::Wrap(plain.error(), "derp: client info");
  try {
    auto j = nlohmann::json::parse(*plain);
    if (!j.is_object()) return Error::New("derp: client info is not a JSON object");
    // The Go side matches field names case-insensitively; accept both spellings seen.
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A field with an unexpected type is skipped like an unknown one, and its default stays.
      if (key == "version" && it->is_number_integer()) out.info.version = it->get<int>();
      if (key == "canackpings" && it->is_boolean()) out.info.can_ack_pings = it->get<bool>();
      if (key == "appname" && it->is_string()) out.info.app_name = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("derp: client info JSON: {}", e.what()));
  }
  return out;
}

Result<std::vector<uint8_t>> SealServerInfo(const PrivateKey& server, const Key& client_public, const ServerInfo& info) {
  nlohmann::json j;
  j["version"] = info.version;
  if (info.token_bucket_bytes_per_second) j["TokenBucketBytesPerSecond"] = info.token_bucket_bytes_per_second;
  if (info.token_bucket_bytes_burst) j["TokenBucketBytesBurst"] = info.token_bucket_bytes_burst;
  // The empty Key fills the sender argument, which Seal does not read when with_sender_key is
  // false.
  return Seal(server, client_public, j.dump(), false, Key{});
}

Result<ServerInfo> OpenServerInfo(const PrivateKey& client, const Key& server_public,
                                  std::span<const uint8_t> payload) {
  auto plain = Open(client, server_public, payload);
  if (!plain) return Error::Wrap(plain.error(), "derp: server info");
  ServerInfo info;
  // Replaces the struct's default, so a server that sends no version reads as 0 and not as our own
  // version.
  info.version = 0;
  try {
    auto j = nlohmann::json::parse(*plain);
    if (!j.is_object()) return Error::New("derp: server info is not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!it->is_number_integer()) continue;
      if (key == "version") info.version = it->get<int>();
      if (key == "tokenbucketbytespersecond") info.token_bucket_bytes_per_second = it->get<int64_t>();
      if (key == "tokenbucketbytesburst") info.token_bucket_bytes_burst = it->get<int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("derp: server info JSON: {}", e.what()));
  }
  return info;
}

}  // namespace kiv::mesh::derp
