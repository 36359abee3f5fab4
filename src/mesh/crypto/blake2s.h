// BLAKE2s (RFC 7693): plain hashing, keyed hashing with a chosen digest size
// (WireGuard's MAC is keyed BLAKE2s with a 16-byte digest, which differs from
// a truncated 32-byte digest), and incremental use.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kiv::mesh::crypto {

class Blake2s {
 public:
  static constexpr size_t kHashSize = 32;
  static constexpr size_t kMacSize = 16;
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kMaxKeySize = 32;
  using Digest = std::array<uint8_t, kHashSize>;
  using Mac = std::array<uint8_t, kMacSize>;

  // Unkeyed, digest of out_size bytes (1..32).
  explicit Blake2s(size_t out_size = kHashSize);
  // Keyed, key of 1..32 bytes.
  Blake2s(size_t out_size, std::span<const uint8_t> key);
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;
  ~Blake2s();

  Blake2s& Update(std::span<const uint8_t> data);
  // out.size() must equal the digest size given at construction. Final ends the state.
  void Final(std::span<uint8_t> out);

  // HASH(a ‖ b ‖ ...).
  static Digest Hash(std::initializer_list<std::span<const uint8_t>> parts);
  static Digest Hash(std::span<const uint8_t> data) { return Hash({data}); }
  // Keyed BLAKE2s with a 16-byte digest over the concatenated parts.
  static Mac Mac16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);
  static Mac Mac16(std::span<const uint8_t> key, std::span<const uint8_t> data) { return Mac16(key, {data}); }
  // Keyed BLAKE2s with a 32-byte digest.
  static Digest Keyed(std::span<const uint8_t> key, std::span<const uint8_t> data);

 private:
  // Opaque storage for libb2's state so its header stays out of ours; checked
  // against sizeof(blake2s_state) in the implementation.
  alignas(64) std::array<uint8_t, 192> state_;
  size_t out_size_;
};

}  // namespace kiv::mesh::crypto
