// The control protocol's Noise IK handshake and transport records
// (Noise_IK_25519_ChaChaPoly_BLAKE2s with the prologue "Tailscale Control
// Protocol v<version>"). Unlike standard Noise, the transport nonce carries a
// big-endian counter; a little-endian one would pass the first record and
// fail on the second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh {

inline constexpr size_t kNoiseInitiationSize = 101;
inline constexpr size_t kNoiseResponseSize = 51;
inline constexpr size_t kNoiseRecordHeaderSize = 3;
inline constexpr size_t kNoiseMaxRecordSize = 4096;  // header included
inline constexpr size_t kNoiseTagSize = 16;
inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxRecordSize - kNoiseRecordHeaderSize - kNoiseTagSize;
inline constexpr uint8_t kNoiseTypeInitiation = 0x01;
inline constexpr uint8_t kNoiseTypeResponse = 0x02;
inline constexpr uint8_t kNoiseTypeError = 0x03;
inline constexpr uint8_t kNoiseTypeRecord = 0x04;

// One direction of the transport: ChaCha20-Poly1305 with empty associated
// data and a nonce of four zero bytes followed by a big-endian counter.
class NoiseCipher {
 public:
  NoiseCipher() = default;
  explicit NoiseCipher(const crypto::SecretKey& key) : key_(key) {}

  // Appends one whole record (header and ciphertext) for at most
  // kNoiseMaxPlaintext bytes of plaintext.
  Error SealRecord(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  // Opens the ciphertext of one record (without its 3-byte header).
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> ciphertext);
  uint64_t Counter() const { return counter_; }

 private:
  crypto::SecretKey key_;
  uint64_t counter_ = 0;
};

struct NoiseSession {
  NoiseCipher send;
  NoiseCipher receive;
  std::array<uint8_t, 32> handshake_hash{};
};

// The client side: builds the 101-byte initiation, then checks the server's
// 51-byte response and derives the transport keys.
class NoiseInitiator {
 public:
  // ephemeral is for tests that pin the handshake bytes; normally fresh.
  static Result<NoiseInitiator> Start(uint16_t version, const crypto::SecretKey& machine_key,
                                      const crypto::PublicKey& server_key,
                                      std::optional<crypto::SecretKey> ephemeral = std::nullopt);
  const std::array<uint8_t, kNoiseInitiationSize>& Initiation() const { return initiation_; }
  // The response must be exactly kNoiseResponseSize bytes of type 0x02.
  Result<NoiseSession> Finish(std::span<const uint8_t> response);

 private:
  NoiseInitiator() = default;
  std::array<uint8_t, kNoiseInitiationSize> initiation_{};
  std::array<uint8_t, 32> h_{}, ck_{};
  crypto::SecretKey machine_key_, ephemeral_;
  crypto::PublicKey server_key_;
};

// The server side, in one step: checks the initiation, learns the client's
// machine key and version, and produces the response and transport keys.
struct NoiseAccepted {
  NoiseSession session;
  crypto::PublicKey machine_key;
  uint16_t version = 0;
  std::array<uint8_t, kNoiseResponseSize> response{};
};
Result<NoiseAccepted> NoiseAccept(std::span<const uint8_t> initiation, const crypto::SecretKey& server_key,
                                  std::optional<crypto::SecretKey> ephemeral = std::nullopt);

// The unauthenticated error message a server sends in place of a response.
std::vector<uint8_t> NoiseErrorMessage(std::string_view text);

// Splits a byte stream into transport records. Feed bytes as they arrive;
// Next gives the ciphertext of each complete record, nullopt while one is
// still incomplete, or an error for a record the protocol forbids (a wrong
// type or an oversized length), after which the stream is unusable.
class NoiseRecordReader {
 public:
  void Feed(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  Result<std::optional<std::vector<uint8_t>>> Next();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace kiv::mesh
