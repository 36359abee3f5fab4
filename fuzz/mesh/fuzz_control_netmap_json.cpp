// Reads arbitrary text as MapResponse JSON and applies it to a network map
// that already holds a self node and peers, as deltas on a stream would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh/tailcfg/netmap.h"

namespace mesh = kiv::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kFirst[] =
      R"({"Node":{"ID":1,"Key":"nodekey:0101010101010101010101010101010101010101010101010101010101010101",)"
      R"("Addresses":["100.64.0.1/32"]},"Peers":[{"ID":2,"Addresses":["100.64.0.2/32"]},{"ID":3}]})";
  mesh::NetMapState state;
  auto first = mesh::ParseMapResponse(kFirst);
  if (!first || !state.Apply(*first)) __builtin_trap();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = mesh::ParseMapResponse(text);
  if (!msg) return 0;
  (void)state.Apply(*msg);
  const auto& peers = state.Current().peers;
  for (size_t i = 1; i < peers.size(); ++i) {
    if (peers[i - 1].id > peers[i].id) __builtin_trap();  // kept sorted
  }
  return 0;
}
