// TAI64N timestamps for handshake initiations. A responder drops any
// initiation whose timestamp is not newer than the last one it accepted from
// us, so ours never go backwards, even when the wall clock does.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace kiv::mesh::wireguard {

using Tai64n = std::array<uint8_t, 12>;

Tai64n Tai64nFromTime(std::chrono::system_clock::time_point t);
// Big-endian byte order makes the plain byte comparison the time order.
inline bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

class Tai64nClock {
 public:
  // Wall-clock time rounded like wireguard-go (the low 24 bits of the
  // nanoseconds cleared, to blur timing), but strictly after the previous result.
  Tai64n Next(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  uint64_t last_seconds_ = 0;
  uint32_t last_nanos_ = 0;
};

}  // namespace kiv::mesh::wireguard
