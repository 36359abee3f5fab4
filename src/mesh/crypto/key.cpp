/*
 * Provides the byte-level helpers and key types the other crypto code builds on: one-time
 * libsodium setup, random bytes, wiping, constant-time comparison and hex conversion. SecretKey
 * passes its comparison and clearing to libsodium and zeroes itself on destruction, while
 * PublicKey adds hex parsing and a hash for use in maps.
 */
#include "mesh/crypto/key.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kiv::mesh::crypto {
namespace {

// libsodium must be initialised once before its random source and CPU-specific
// code paths are used; the static makes that happen before first use.
struct SodiumInit {
  SodiumInit() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  }
};

}  // namespace

// A function-local static is constructed once even when several threads arrive together; later
// calls only pass its guard.
void EnsureSodium() { static SodiumInit init; }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

void Wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xaf becomes 'a' (10) and then 'f' (15).
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of either case are accepted. Bytes are written as they are parsed, so a bad digit later
// in the string returns false with the start of out already overwritten.
bool FromHex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

SecretKey::SecretKey(std::span<const uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { Clear(); }

void SecretKey::Clear() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool SecretKey::IsZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

bool SecretKey::operator==(const SecretKey& other) const { return ConstantTimeEqual(bytes_, other.bytes_); }

bool PublicKey::IsZero() const { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

std::optional<PublicKey> PublicKey::FromHex(std::string_view hex) {
  PublicKey k;
  // A failed parse may have filled part of k, which is dropped here and never reaches the caller.
  if (!crypto::FromHex(hex, k.bytes)) return std::nullopt;
  return k;
}

size_t PublicKeyHash::operator()(const PublicKey& k) const noexcept {
  // Public keys are uniformly random, so any eight of their bytes hash well.
  size_t h;
  // memcpy reads the bytes without needing the array to be aligned for size_t.
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

}  // namespace kiv::mesh::crypto
