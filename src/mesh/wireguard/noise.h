// The Noise IKpsk2 handshake over 25519, ChaChaPoly and BLAKE2s, kept generic
// (protocol name, prologue, PSK, payloads and ephemeral keys are parameters)
// so it can be checked against published Noise vectors; the WireGuard message
// framing sits on top of it.
//
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se, psk
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mesh/crypto/aead.h"
#include "mesh/crypto/blake2s.h"
#include "mesh/crypto/key.h"
#include "mesh/crypto/x25519.h"

namespace kiv::mesh::wireguard::noise {

using crypto::PrivateKey;
using crypto::PublicKey;
using crypto::SecretKey;

class SymmetricState {
 public:
  // h = HASH(name) (or the name zero-padded when it fits), ck = h.
  void Initialize(std::string_view protocol_name);
  void MixHash(std::span<const uint8_t> data);
  void MixKey(std::span<const uint8_t> input_key_material);
  void MixKeyAndHash(std::span<const uint8_t> input_key_material);
  // out.size() == plain.size() + 16 (plain only when no key is set yet).
  void EncryptAndHash(std::span<const uint8_t> plain, std::span<uint8_t> out);
  [[nodiscard]] bool DecryptAndHash(std::span<const uint8_t> sealed, std::span<uint8_t> out);
  // The two transport keys: the initiator sends with the first.
  std::array<SecretKey, 2> Split() const;
  const crypto::Blake2s::Digest& hash() const { return h_; }
  const SecretKey& chaining_key() const { return ck_; }

 private:
  SecretKey ck_;
  crypto::Blake2s::Digest h_{};
  SecretKey k_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// Sizes of the handshake message bodies for a payload of n bytes.
constexpr size_t Message1Size(size_t n) { return 32 + 32 + 16 + n + 16; }
constexpr size_t Message2Size(size_t n) { return 32 + n + 16; }

class IKpsk2 {
 public:
  struct Params {
    std::string_view protocol_name;
    std::span<const uint8_t> prologue;
    SecretKey psk;  // all zero when unused
  };

  // The initiator knows the responder's static key in advance.
  static IKpsk2 Initiator(const Params& params, const PrivateKey& local_static, const PublicKey& remote_static);
  static IKpsk2 Responder(const Params& params, const PrivateKey& local_static);

  // Fixes the ephemeral key (for test vectors); otherwise a fresh one is made.
  void SetEphemeral(const PrivateKey& ephemeral) { ephemeral_ = ephemeral; }

  // Each returns false on a failed Diffie-Hellman (low-order key) or, when
  // reading, a message that does not authenticate. out/in sizes follow
  // Message1Size/Message2Size.
  [[nodiscard]] bool WriteMessage1(std::span<const uint8_t> payload, std::span<uint8_t> out);
  [[nodiscard]] bool ReadMessage1(std::span<const uint8_t> in, std::span<uint8_t> payload_out);
  [[nodiscard]] bool WriteMessage2(std::span<const uint8_t> payload, std::span<uint8_t> out);
  [[nodiscard]] bool ReadMessage2(std::span<const uint8_t> in, std::span<uint8_t> payload_out);

  // After message 2: (initiator-to-responder key, responder-to-initiator key).
  std::array<SecretKey, 2> Split() const { return symmetric_.Split(); }
  const crypto::Blake2s::Digest& handshake_hash() const { return symmetric_.hash(); }
  const PublicKey& remote_static() const { return remote_static_; }
  const PublicKey& remote_ephemeral() const { return remote_ephemeral_; }

 private:
  IKpsk2(const Params& params, const PrivateKey& local_static);
  void EnsureEphemeral();
  [[nodiscard]] bool MixDh(const PrivateKey& priv, const PublicKey& pub);

  SymmetricState symmetric_;
  SecretKey psk_;
  PrivateKey local_static_;
  PublicKey local_static_public_;
  std::optional<PrivateKey> ephemeral_;
  PublicKey remote_static_;
  PublicKey remote_ephemeral_;
};

}  // namespace kiv::mesh::wireguard::noise
