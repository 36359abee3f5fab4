// HMAC over BLAKE2s (RFC 2104, 64-byte block) and the HKDF chain that Noise
// and WireGuard call KDF1/KDF2/KDF3.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "mesh/crypto/key.h"

namespace kiv::mesh::crypto {

class HmacBlake2s {
 public:
  static constexpr size_t kSize = 32;
  // HMAC(key, part1 ‖ part2 ‖ ...). Keys longer than 64 bytes are hashed first.
  static SecretKey Mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
  static SecretKey Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) { return Mac(key, {data}); }
};

class Hkdf {
 public:
  // PRK = HMAC(key, input); T1 = HMAC(PRK, 0x01); Ti = HMAC(PRK, Ti-1 ‖ i).
  static SecretKey Kdf1(std::span<const uint8_t> key, std::span<const uint8_t> input);
  static std::array<SecretKey, 2> Kdf2(std::span<const uint8_t> key, std::span<const uint8_t> input);
  static std::array<SecretKey, 3> Kdf3(std::span<const uint8_t> key, std::span<const uint8_t> input);

 private:
  template <size_t N>
  static std::array<SecretKey, N> Expand(std::span<const uint8_t> key, std::span<const uint8_t> input);
};

}  // namespace kiv::mesh::crypto
