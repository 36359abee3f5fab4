// The sliding window that rejects replayed transport counters (RFC 6479: a
// ring of 64-bit blocks, so advancing the window clears whole blocks).
#pragma once

#include <array>
#include <cstdint>

namespace kiv::mesh::wireguard {

class ReplayWindow {
 public:
  static constexpr int kBlockBits = 64;
  static constexpr int kRingBlocks = 128;
  // One block is always being refilled, so the usable window is one block short.
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

  // True exactly once per acceptable counter: below limit, not older than the
  // window behind the highest seen, and not seen before. Call only after the
  // packet authenticated, or a forger could advance the window.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace kiv::mesh::wireguard
