/*
 * Runs the two-message Noise IKpsk2 handshake on top of a symmetric state made of a transcript
 * hash, a chaining key and a cipher key with its nonce counter. The initiator calls WriteMessage1
 * then ReadMessage2, the responder ReadMessage1 then WriteMessage2. Both sides must mix the same
 * values in the same order, or their keys and hashes diverge and the next decryption fails. Split
 * then turns the final chaining key into two keys.
 */
#include "mesh/wireguard/noise.h"

#include <algorithm>
#include <cstring>

#include "mesh/crypto/hkdf.h"

namespace kiv::mesh::wireguard::noise {

using crypto::Aead;
using crypto::Blake2s;
using crypto::Hkdf;
using crypto::X25519;

void SymmetricState::Initialize(std::string_view protocol_name) {
  auto name = std::span(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size());
  h_.fill(0);
  // A name of up to 32 bytes is used directly, with the fill above as zero padding; a longer one
  // is hashed down to 32.
  if (name.size() <= h_.size()) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = Blake2s::Hash(name);
  }
  ck_ = SecretKey(h_);
  k_.Clear();
  has_key_ = false;
  n_ = 0;
}

void SymmetricState::MixHash(std::span<const uint8_t> data) { h_ = Blake2s::Hash({h_, data}); }

void SymmetricState::MixKey(std::span<const uint8_t> input_key_material) {
  auto [ck, k] = Hkdf::Kdf2(ck_.span(), input_key_material);
  ck_ = ck;
  k_ = k;
  has_key_ = true;
  // The counter may restart because the key is new, so no nonce repeats under one key.
  n_ = 0;
}

void SymmetricState::MixKeyAndHash(std::span<const uint8_t> input_key_material) {
  auto [ck, temp_h, k] = Hkdf::Kdf3(ck_.span(), input_key_material);
  ck_ = ck;
  // The middle output goes into the transcript, so the input affects the hash as well as both
  // keys.
  MixHash(temp_h.span());
  k_ = k;
  has_key_ = true;
  n_ = 0;
}

void SymmetricState::EncryptAndHash(std::span<const uint8_t> plain, std::span<uint8_t> out) {
  if (has_key_) {
    // The current hash is the associated data, which ties this ciphertext to everything mixed
    // before it.
    Aead::Seal(k_, Aead::CounterNonce(n_++), plain, h_, out);
  } else {
    std::memmove(out.data(), plain.data(), plain.size());
    // Trims out to the bytes written, so that MixHash covers exactly what the reader will hash.
    out = out.first(plain.size());
  }
  MixHash(out);
}

bool SymmetricState::DecryptAndHash(std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (has_key_) {
    // On failure neither the counter nor the hash moves.
    if (!Aead::Open(k_, Aead::CounterNonce(n_), sealed, h_, out)) return false;
    ++n_;
  } else {
    std::memmove(out.data(), sealed.data(), sealed.size());
  }
  // Hashes the sealed bytes, not the plaintext, to match the sender's EncryptAndHash.
  MixHash(sealed);
  return true;
}

std::array<SecretKey, 2> SymmetricState::Split() const { return Hkdf::Kdf2(ck_.span(), {}); }

IKpsk2::IKpsk2(const Params& params, const PrivateKey& local_static)
    : psk_(params.psk), local_static_(local_static), local_static_public_(X25519::PublicFromPrivate(local_static)) {
  symmetric_.Initialize(params.protocol_name);
  symmetric_.MixHash(params.prologue);
}

IKpsk2 IKpsk2::Initiator(const Params& params, const PrivateKey& local_static, const PublicKey& remote_static) {
  IKpsk2 hs(params, local_static);
  hs.remote_static_ = remote_static;
  // The responder's static key is known beforehand and never sent. Responder mixes the same bytes
  // from its own key, so an initiator holding the wrong key fails at the first decryption.
  hs.symmetric_.MixHash(remote_static.span());
  return hs;
}

IKpsk2 IKpsk2::Responder(const Params& params, const PrivateKey& local_static) {
  IKpsk2 hs(params, local_static);
  hs.symmetric_.MixHash(hs.local_static_public_.span());
  return hs;
}

void IKpsk2::EnsureEphemeral() {
  // An ephemeral that is already set is kept.
  if (!ephemeral_) ephemeral_ = X25519::GeneratePrivate();
}

bool IKpsk2::MixDh(const PrivateKey& priv, const PublicKey& pub) {
  auto shared = X25519::Dh(priv, pub);
  if (!shared) return false;
  symmetric_.MixKey(shared->span());
  return true;
}

// The layout is 32 bytes of ephemeral key, 48 of sealed static key (32 plus a 16-byte tag), then
// the sealed payload from offset 80. A 12-byte payload therefore ends at 108.
bool IKpsk2::WriteMessage1(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (out.size() != Message1Size(payload.size())) return false;
  EnsureEphemeral();
  PublicKey e = X25519::PublicFromPrivate(*ephemeral_);
  std::copy(e.bytes.begin(), e.bytes.end(), out.begin());
  symmetric_.MixHash(e.span());
  symmetric_.MixKey(e.span());  // the psk modifier makes "e" a key input too
  if (!MixDh(*ephemeral_, remote_static_)) return false;
  symmetric_.EncryptAndHash(local_static_public_.span(), out.subspan(32, 48));
  // Mixing in both static keys lets the payload's tag prove who the initiator is.
  if (!MixDh(local_static_, remote_static_)) return false;
  symmetric_.EncryptAndHash(payload, out.subspan(80));
  return true;
}

bool IKpsk2::ReadMessage1(std::span<const uint8_t> in, std::span<uint8_t> payload_out) {
  if (in.size() < Message1Size(0) || payload_out.size() != in.size() - Message1Size(0)) return false;
  std::copy_n(in.begin(), 32, remote_ephemeral_.bytes.begin());
  symmetric_.MixHash(remote_ephemeral_.span());
  symmetric_.MixKey(remote_ephemeral_.span());
  // Gives the same secret as the initiator's ephemeral with our static key, since Diffie-Hellman
  // agrees from either side.
  if (!MixDh(local_static_, remote_ephemeral_)) return false;
  // Fills in remote_static_, which the next MixDh needs. The identity is only claimed at this
  // point; the payload's tag below proves it.
  if (!symmetric_.DecryptAndHash(in.subspan(32, 48), remote_static_.bytes)) return false;
  if (!MixDh(local_static_, remote_static_)) return false;
  return symmetric_.DecryptAndHash(in.subspan(80), payload_out);
}

// Needs a successful ReadMessage1 first, because it uses the remote ephemeral and static keys
// stored there.
bool IKpsk2::WriteMessage2(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (out.size() != Message2Size(payload.size())) return false;
  EnsureEphemeral();
  PublicKey e = X25519::PublicFromPrivate(*ephemeral_);
  std::copy(e.bytes.begin(), e.bytes.end(), out.begin());
  symmetric_.MixHash(e.span());
  symmetric_.MixKey(e.span());
  if (!MixDh(*ephemeral_, remote_ephemeral_)) return false;
  if (!MixDh(*ephemeral_, remote_static_)) return false;
  // The psk goes in after both exchanges, so the payload's tag depends on it; even an empty
  // payload carries a tag that confirms the psk.
  symmetric_.MixKeyAndHash(psk_.span());
  symmetric_.EncryptAndHash(payload, out.subspan(32));
  return true;
}

bool IKpsk2::ReadMessage2(std::span<const uint8_t> in, std::span<uint8_t> payload_out) {
  // Without an ephemeral from WriteMessage1 there is no handshake to answer.
  if (!ephemeral_ || in.size() < Message2Size(0) || payload_out.size() != in.size() - Message2Size(0)) return false;
  std::copy_n(in.begin(), 32, remote_ephemeral_.bytes.begin());
  symmetric_.MixHash(remote_ephemeral_.span());
  symmetric_.MixKey(remote_ephemeral_.span());
  if (!MixDh(*ephemeral_, remote_ephemeral_)) return false;
  if (!MixDh(local_static_, remote_ephemeral_)) return false;
  symmetric_.MixKeyAndHash(psk_.span());
  // The mixes above have already changed the state when this fails, so the same object cannot then
  // read another response; a caller that wants to must work on a copy.
  return symmetric_.DecryptAndHash(in.subspan(32), payload_out);
}

}  // namespace kiv::mesh::wireguard::noise
