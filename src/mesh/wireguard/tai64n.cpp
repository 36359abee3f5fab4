/*
 * Turns system time into 12-byte labels; the clock also remembers its last result so that each new
 * one sorts later.
 */
#include "mesh/wireguard/tai64n.h"

namespace kiv::mesh::wireguard {
namespace {

constexpr uint64_t kTai64Base = 0x400000000000000aULL;  // 2^62 + 10 leap seconds
constexpr uint32_t kWhitenerMask = 0xffffff;

Tai64n Encode(uint64_t seconds, uint32_t nanos) {
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void Split(std::chrono::system_clock::time_point t, uint64_t& seconds, uint32_t& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Times before 1970 are clamped to it, which keeps the remainder below from going negative.
  if (ns < 0) ns = 0;
  seconds = kTai64Base + static_cast<uint64_t>(ns / 1'000'000'000);
  nanos = static_cast<uint32_t>(ns % 1'000'000'000);
}

}  // namespace

Tai64n Tai64nFromTime(std::chrono::system_clock::time_point t) {
  uint64_t seconds;
  uint32_t nanos;
  Split(t, seconds, nanos);
  return Encode(seconds, nanos);
}

Tai64n Tai64nClock::Next(std::chrono::system_clock::time_point now) {
  uint64_t seconds;
  uint32_t nanos;
  Split(now, seconds, nanos);
  nanos &= ~kWhitenerMask;
  // Readings inside one masked step of 16,777,216 ns look equal, so the previous result plus one
  // nanosecond is used: after 16777216 comes 16777217, until the masked clock passes it. A clock
  // set back is handled likewise.
  if (seconds < last_seconds_ || (seconds == last_seconds_ && nanos <= last_nanos_)) {
    seconds = last_seconds_;
    nanos = last_nanos_ + 1;
    if (nanos >= 1'000'000'000) {
      nanos = 0;
      ++seconds;
    }
  }
  last_seconds_ = seconds;
  last_nanos_ = nanos;
  return Encode(seconds, nanos);
}

}  // namespace kiv::mesh::wireguard
