// Key types shared by WireGuard, the control protocol and DERP. Secrets wipe
// themselves when dropped so that key material does not linger in freed memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::mesh::crypto {

inline constexpr size_t kKeySize = 32;

// Bytes compared in time independent of their contents. Spans of different
// lengths are unequal (the lengths are not secret).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Initialises libsodium once; every entry point here calls it, callers that use
// libsodium directly (box, secretbox) should too.
void EnsureSodium();

// Fills the span from the operating system's random source.
void RandomBytes(std::span<uint8_t> out);

// Overwrites memory in a way the compiler cannot drop.
void Wipe(std::span<uint8_t> bytes);

// Lower-case hex of the bytes, and the inverse (nullopt unless exactly
// out.size()*2 hex digits).
std::string ToHex(std::span<const uint8_t> bytes);
bool FromHex(std::string_view hex, std::span<uint8_t> out);

// 32 secret bytes (private key, chaining key, session key, ...). Copies are
// allowed because handshake state is copied on purpose; each copy wipes itself.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const uint8_t, kKeySize> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::span<const uint8_t, kKeySize> span() const { return bytes_; }
  std::span<uint8_t, kKeySize> mutable_span() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr size_t size() { return kKeySize; }
  bool IsZero() const;
  void Clear();
  // Equal in constant time.
  bool operator==(const SecretKey& other) const;

 private:
  std::array<uint8_t, kKeySize> bytes_;
};

// A public 32-byte key (X25519 public value). Ordered and hashable so it can key maps.
struct PublicKey {
  std::array<uint8_t, kKeySize> bytes{};

  PublicKey() = default;
  explicit PublicKey(std::span<const uint8_t, kKeySize> b) { std::copy(b.begin(), b.end(), bytes.begin()); }
  std::span<const uint8_t, kKeySize> span() const { return bytes; }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return kKeySize; }
  bool IsZero() const;
  std::string Hex() const { return ToHex(bytes); }
  static std::optional<PublicKey> FromHex(std::string_view hex);
  auto operator<=>(const PublicKey&) const = default;
};

struct PublicKeyHash {
  size_t operator()(const PublicKey& k) const noexcept;
};

// An X25519 private key (clamped scalar) with its public value.
using PrivateKey = SecretKey;

}  // namespace kiv::mesh::crypto
