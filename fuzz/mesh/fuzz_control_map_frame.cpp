// Feeds arbitrary bytes to the map-stream frame reader and decodes every
// payload (zstd or JSON), as the body of a /machine/map stream arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh/control/map_frame.h"

namespace mesh = kiv::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t chunk = size > 0 ? (data[0] % 29) + 1 : 1;
  mesh::MapFrameReader frames(1 << 20);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t off = 0; off < in.size(); off += chunk) {
    frames.Feed(in.substr(off, chunk));
    for (;;) {
      auto payload = frames.Next();
      if (!payload) return 0;
      if (!*payload) break;
      auto json = mesh::DecodeMapPayload(**payload, 1 << 20);
      if (json && json->size() > (1 << 20)) __builtin_trap();
    }
  }
  return 0;
}
