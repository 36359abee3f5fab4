/*
 * Tracks seen counters as bits in a ring, one bit per counter in 64-bit blocks.
 */
#include "mesh/wireguard/replay.h"

#include <algorithm>

namespace kiv::mesh::wireguard {

void ReplayWindow::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    // From last_ 0, counter 200 clears blocks 1 to 3; the cap stops longer jumps from clearing a
    // block twice.
    uint64_t advance = std::min<uint64_t>(block - current, kRingBlocks);
    for (uint64_t i = 1; i <= advance; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block % kRingBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace kiv::mesh::wireguard
