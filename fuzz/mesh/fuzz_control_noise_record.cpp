// Feeds arbitrary bytes to the Noise record reader and opens every record,
// as a control server's stream would arrive after the handshake.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/control/noise.h"

namespace mesh = kiv::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed key, so that inputs built with it (see the seeds) get past the
  // tag check and into the counter handling.
  static const kiv::mesh::crypto::SecretKey key = [] {
    kiv::mesh::crypto::SecretKey k;
    for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(i);
    return k;
  }();
  size_t chunk = size > 0 ? (data[0] % 23) + 1 : 1;
  mesh::NoiseRecordReader reader;
  mesh::NoiseCipher cipher(key);
  std::span<const uint8_t> in(data, size);
  for (size_t off = 0; off < in.size(); off += chunk) {
    reader.Feed(in.subspan(off, std::min(chunk, in.size() - off)));
    for (;;) {
      auto rec = reader.Next();
      if (!rec) return 0;
      if (!*rec) break;
      if ((*rec)->size() + mesh::kNoiseRecordHeaderSize > mesh::kNoiseMaxRecordSize) __builtin_trap();
      (void)cipher.Open(**rec);
    }
  }
  return 0;
}
