// "pairing.json" may be edited by hand: reading any bytes must not crash,
// and whatever reads as a record must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/paired_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = kiv::pairing::DecodePairedNode(text);
  if (!n.ok()) return 0;
  (void)kiv::pairing::Valid(*n);
  auto bytes = kiv::pairing::EncodePairedNode(*n);
  if (!bytes.ok()) std::abort();
  if (bytes->find_first_of("<>&\n") != std::string::npos) std::abort();
  auto again = kiv::pairing::DecodePairedNode(*bytes);
  if (!again.ok()) std::abort();
  // Invalid UTF-8 is written as U+FFFD, so only valid texts round-trip.
  auto bytes2 = kiv::pairing::EncodePairedNode(*again);
  if (!bytes2.ok() || *bytes2 != *bytes) std::abort();
  return 0;
}
