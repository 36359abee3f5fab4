/*
 * Runs both sides of the Noise IK handshake and the record layer that follows it. A transcript
 * hash h and a chaining key ck go through the handshake: public keys and ciphertexts are mixed
 * into h, X25519 results into ck, and each tag is checked against h as it stood before that tag.
 * Both sides must mix in the same order, or the next tag fails. Split turns the final ck into one
 * transport key per direction, and each NoiseCipher counts its records, so they must be opened in
 * the order they were sealed.
 */
#include "mesh/control/noise.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "mesh/tailcfg/key_text.h"
#include "mesh/crypto/aead.h"
#include "mesh/crypto/blake2s.h"
#include "mesh/crypto/hkdf.h"
#include "mesh/crypto/x25519.h"

namespace kiv::mesh {
namespace {

using Hash = std::array<uint8_t, 32>;
// At 33 bytes the name is one longer than a hash, so InitSymmetric hashes it. Changing a byte of
// either string breaks the handshake with an unchanged peer.
constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kProloguePrefix = "Tailscale Control Protocol v";

Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  return crypto::Blake2s::Hash({a, b});
}

// Noise HKDF with two outputs: ck' and k.
void Hkdf(Hash& ck, std::span<const uint8_t> ikm, Hash* k) {
  auto out = crypto::Hkdf::Kdf2(ck, ikm);
  std::memcpy(ck.data(), out[0].data(), ck.size());
  if (k) std::memcpy(k->data(), out[1].data(), k->size());
}

// X25519 that refuses an all-zero shared secret, as the server does.
Result<crypto::SecretKey> Dh(const crypto::SecretKey& priv, const crypto::PublicKey& pub) {
  auto shared = crypto::X25519::Dh(priv, pub);
  if (!shared) return Error::New("noise: low-order public key");
  return *shared;
}

void MixHash(Hash& h, std::span<const uint8_t> data) { h = Blake2s(h, data); }

// Folds one key agreement into ck and, unless k is null, replaces k with a fresh key. A refused
// public key leaves both untouched.
Error MixDh(Hash& ck, Hash* k, const crypto::SecretKey& priv, const crypto::PublicKey& pub) {
  auto shared = Dh(priv, pub);
  if (!shared) return shared.error();
  Hkdf(ck, shared->span(), k);
  return {};
}

// A fixed nonce does for the handshake because each k that MixDh gives encrypts a single message;
// sealing twice under one k would repeat a nonce.
const crypto::Aead::Nonce kZeroNonce{};

std::vector<uint8_t> Encrypt(const Hash& key, const crypto::Aead::Nonce& nonce, std::span<const uint8_t> ad,
                             std::span<const uint8_t> plain) {
  // The output is the plaintext plus a 16-byte tag: a 32-byte key becomes 48 bytes, and an empty
  // plaintext becomes the bare tag.
  std::vector<uint8_t> out(plain.size() + kNoiseTagSize);
  crypto::Aead::Seal(crypto::SecretKey(key), nonce, plain, ad, out);
  return out;
}

Result<std::vector<uint8_t>> Decrypt(const Hash& key, const crypto::Aead::Nonce& nonce,
                                     std::span<const uint8_t> ad, std::span<const uint8_t> cipher) {
  if (cipher.size() < kNoiseTagSize) return Error::New("noise: ciphertext shorter than its tag");
  std::vector<uint8_t> out(cipher.size() - kNoiseTagSize);
  if (!crypto::Aead::Open(crypto::SecretKey(key), nonce, cipher, ad, out)) {
    return Error::New("noise: message authentication failed");
  }
  return out;
}

// The version enters the prologue as decimal text and the server's public key is mixed in before
// any message, so a peer that differs in either gets another h and fails at the first tag.
void InitSymmetric(Hash& h, Hash& ck, uint16_t version, const crypto::PublicKey& responder_static) {
  h = Blake2s(std::span(reinterpret_cast<const uint8_t*>(kProtocolName.data()), kProtocolName.size()));
  ck = h;
  std::string prologue = std::string(kProloguePrefix) + std::to_string(version);
  MixHash(h, std::span(reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size()));
  MixHash(h, responder_static.bytes);
}

// An HKDF step with empty input gives both keys: the initiator sends with the first and receives
// with the second, and the responder swaps them, so the two ends must pass opposite flags.
NoiseSession Split(const Hash& ck_in, const Hash& h, bool initiator) {
  Hash ck = ck_in, k2{};
  Hkdf(ck, {}, &k2);
  NoiseSession s;
  crypto::SecretKey first(ck), second(k2);
  s.send = NoiseCipher(initiator ? first : second);
  s.receive = NoiseCipher(initiator ? second : first);
  s.handshake_hash = h;
  sodium_memzero(ck.data(), ck.size());
  sodium_memzero(k2.data(), k2.size());
  return s;
}

}  // namespace

Error NoiseCipher::SealRecord(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  if (plaintext.size() > kNoiseMaxPlaintext) return Error::New("noise: record plaintext too long");
  // Stops before the counter could wrap to 0 and reuse nonces under the same key.
  if (counter_ == UINT64_MAX) return Error::New("noise: cipher exhausted");
  Hash key;
  std::memcpy(key.data(), key_.data(), key.size());
  std::vector<uint8_t> sealed = Encrypt(key, crypto::Aead::CounterNonceBigEndian(counter_++), {}, plaintext);
  sodium_memzero(key.data(), key.size());
  out.push_back(kNoiseTypeRecord);
  // The length covers ciphertext and tag but not the header. A full record has 4096 - 3 - 16 =
  // 4077 bytes of plaintext, so the field holds 4093, written as 0x0f 0xfd.
  out.push_back(static_cast<uint8_t>(sealed.size() >> 8));
  out.push_back(static_cast<uint8_t>(sealed.size()));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return {};
}

Result<std::vector<uint8_t>> NoiseCipher::Open(std::span<const uint8_t> ciphertext) {
  if (counter_ == UINT64_MAX) return Error::New("noise: cipher exhausted");
  Hash key;
  std::memcpy(key.data(), key_.data(), key.size());
  auto plain = Decrypt(key, crypto::Aead::CounterNonceBigEndian(counter_), {}, ciphertext);
  sodium_memzero(key.data(), key.size());
  // A record that fails authentication does not use up a nonce, so the counter stays equal to the
  // number of records opened.
  if (plain) ++counter_;
  return plain;
}

Result<NoiseInitiator> NoiseInitiator::Start(uint16_t version, const crypto::SecretKey& machine_key,
                                             const crypto::PublicKey& server_key,
                                             std::optional<crypto::SecretKey> ephemeral) {
  NoiseInitiator in;
  in.machine_key_ = machine_key;
  in.server_key_ = server_key;
  in.ephemeral_ = ephemeral ? *ephemeral : NewPrivateKey();
  InitSymmetric(in.h_, in.ck_, version, server_key);

  crypto::PublicKey e_pub = PublicFromPrivate(in.ephemeral_);
  MixHash(in.h_, e_pub.bytes);
  Hash k{};
  if (Error err = MixDh(in.ck_, &k, in.ephemeral_, server_key)) return err;
  crypto::PublicKey machine_pub = PublicFromPrivate(machine_key);
  std::vector<uint8_t> enc_static = Encrypt(k, kZeroNonce, in.h_, machine_pub.bytes);
  MixHash(in.h_, enc_static);
  if (Error err = MixDh(in.ck_, &k, machine_key, server_key)) return err;
  // This tag over an empty plaintext proves that the sender holds the machine private key, since k
  // now depends on the agreement between the two static keys.
  std::vector<uint8_t> tag = Encrypt(k, kZeroNonce, in.h_, {});
  MixHash(in.h_, tag);
  sodium_memzero(k.data(), k.size());

  auto& m = in.initiation_;
  // Layout: 2 bytes of version, the type, 2 bytes of length (101 - 5 = 96), 32 of ephemeral key,
  // 48 of encrypted machine key and 16 of tag. Version 300 would be 0x01 0x2c.
  m[0] = static_cast<uint8_t>(version >> 8);
  m[1] = static_cast<uint8_t>(version);
  m[2] = kNoiseTypeInitiation;
  m[3] = 0;
  m[4] = static_cast<uint8_t>(kNoiseInitiationSize - 5);
  std::memcpy(&m[5], e_pub.bytes.data(), 32);
  std::memcpy(&m[37], enc_static.data(), 48);
  std::memcpy(&m[85], tag.data(), 16);
  return in;
}

// Changes h_ and ck_ as it goes, so one Start allows one Finish; after a failed tag a second call
// would begin from the wrong transcript.
Result<NoiseSession> NoiseInitiator::Finish(std::span<const uint8_t> response) {
  if (response.size() != kNoiseResponseSize || response[0] != kNoiseTypeResponse) {
    return Error::New("noise: malformed handshake response");
  }
  if (response[1] != 0 || response[2] != kNoiseResponseSize - 3) {
    return Error::New("noise: handshake response has wrong payload length");
  }
  crypto::PublicKey re(response.subspan<3, 32>());
  MixHash(h_, re.bytes);
  if (Error err = MixDh(ck_, nullptr, ephemeral_, re)) return err;
  Hash k{};
  if (Error err = MixDh(ck_, &k, machine_key_, re)) return err;
  auto tag = response.subspan(35, 16);
  auto ok = Decrypt(k, kZeroNonce, h_, tag);
  sodium_memzero(k.data(), k.size());
  if (!ok) return Error::New("noise: handshake response failed authentication");
  MixHash(h_, tag);
  return Split(ck_, h_, true);
}

Result<NoiseAccepted> NoiseAccept(std::span<const uint8_t> initiation, const crypto::SecretKey& server_key,
                                  std::optional<crypto::SecretKey> ephemeral) {
  if (initiation.size() != kNoiseInitiationSize) return Error::New("wrong handshake initiation size");
  if (initiation[2] != kNoiseTypeInitiation) return Error::New("wrong handshake initiation type");
  if (initiation[3] != 0 || initiation[4] != kNoiseInitiationSize - 5) {
    return Error::New("wrong handshake initiation length");
  }
  NoiseAccepted acc;
  acc.version = static_cast<uint16_t>(initiation[0] << 8 | initiation[1]);
  Hash h{}, ck{}, k{};
  InitSymmetric(h, ck, acc.version, PublicFromPrivate(server_key));
  crypto::PublicKey ie(initiation.subspan<5, 32>());
  MixHash(h, ie.bytes);
  if (Error err = MixDh(ck, &k, server_key, ie)) return err;
  auto enc_static = initiation.subspan(37, 48);
  // Here the machine key is merely claimed, as anyone who knows the server's public key can
  // encrypt one; the second tag below needs the machine private key and proves it.
  auto machine = Decrypt(k, kZeroNonce, h, enc_static);
  if (!machine) return Error::New("handshake initiation failed authentication");
  std::memcpy(acc.machine_key.bytes.data(), machine->data(), 32);
  MixHash(h, enc_static);
  if (Error err = MixDh(ck, &k, server_key, acc.machine_key)) return err;
  auto tag = initiation.subspan(85, 16);
  if (!Decrypt(k, kZeroNonce, h, tag)) return Error::New("handshake initiation failed authentication");
  MixHash(h, tag);

  crypto::SecretKey re = ephemeral ? *ephemeral : NewPrivateKey();
  crypto::PublicKey re_pub = PublicFromPrivate(re);
  MixHash(h, re_pub.bytes);
  if (Error err = MixDh(ck, nullptr, re, ie)) return err;
  if (Error err = MixDh(ck, &k, re, acc.machine_key)) return err;
  std::vector<uint8_t> resp_tag = Encrypt(k, kZeroNonce, h, {});
  sodium_memzero(k.data(), k.size());
  MixHash(h, resp_tag);

  acc.response[0] = kNoiseTypeResponse;
  acc.response[1] = 0;
  acc.response[2] = static_cast<uint8_t>(kNoiseResponseSize - 3);
  std::memcpy(&acc.response[3], re_pub.bytes.data(), 32);
  std::memcpy(&acc.response[35], resp_tag.data(), 16);
  acc.session = Split(ck, h, false);
  return acc;
}

std::vector<uint8_t> NoiseErrorMessage(std::string_view text) {
  // The length field has 16 bits, so longer text is cut to 65535 bytes rather than sent with a
  // wrapped length.
  if (text.size() > 0xffff) text = text.substr(0, 0xffff);
  std::vector<uint8_t> out(3 + text.size());
  out[0] = kNoiseTypeError;
  out[1] = static_cast<uint8_t>(text.size() >> 8);
  out[2] = static_cast<uint8_t>(text.size());
  std::memcpy(out.data() + 3, text.data(), text.size());
  return out;
}

Result<std::optional<std::vector<uint8_t>>> NoiseRecordReader::Next() {
  size_t avail = buf_.size() - pos_;
  if (avail < kNoiseRecordHeaderSize) return std::optional<std::vector<uint8_t>>();
  const uint8_t* p = buf_.data() + pos_;
  // Type and length are judged from the header alone, so a bad record is reported without waiting
  // for its body. pos_ stays put on an error, so calling again repeats it.
  if (p[0] != kNoiseTypeRecord) return Error::New("noise: unexpected message type " + std::to_string(p[0]));
  size_t len = static_cast<size_t>(p[1]) << 8 | p[2];
  if (len + kNoiseRecordHeaderSize > kNoiseMaxRecordSize) return Error::New("noise: record too large");
  if (len < kNoiseTagSize) return Error::New("noise: record shorter than its tag");
  if (avail < kNoiseRecordHeaderSize + len) return std::optional<std::vector<uint8_t>>();
  std::vector<uint8_t> rec(p + kNoiseRecordHeaderSize, p + kNoiseRecordHeaderSize + len);
  pos_ += kNoiseRecordHeaderSize + len;
  // Consumed bytes are dropped at once when the buffer is used up, else only after more than 64
  // KiB, so that small records do not each shift the whole buffer.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return std::optional<std::vector<uint8_t>>(std::move(rec));
}

}  // namespace kiv::mesh
