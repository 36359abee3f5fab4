// Framing of the /machine/map response body: each message is a
// little-endian 32-bit length and that many bytes, one zstd frame when the
// request asked for compression, else the JSON itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv::mesh {

// The cap on one message, compressed and decoded alike. Stock clients apply
// none; a tailnet of thousands of nodes sends full maps of tens of MiB.
inline constexpr size_t kMaxMapMessage = 64u << 20;
// A compressed message may not decode to more than this many times its own
// size (JSON maps compress by about 10 to 30 times), nor past the cap; small
// messages may always decode to kMinDecodedAllowance.
inline constexpr size_t kMaxMapExpansion = 250;
inline constexpr size_t kMinDecodedAllowance = 1u << 20;

class MapFrameReader {
 public:
  explicit MapFrameReader(size_t max_message = kMaxMapMessage) : max_(max_message) {}
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // One message's payload (still compressed), nullopt while incomplete, or
  // an error for a length over the cap.
  Result<std::optional<std::string>> Next();

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
};

// Gives the JSON of one payload: zstd frames are decoded (recognised by
// their magic, whatever was asked for), JSON passes as it is. A frame that
// would decode past max_decoded, or past kMaxMapExpansion times its own size
// (a decompression bomb), is refused.
Result<std::string> DecodeMapPayload(std::string_view payload, size_t max_decoded = kMaxMapMessage);

// One framed message, compressed when zstd is set (the server side).
std::string EncodeMapFrame(std::string_view json, bool zstd);

}  // namespace kiv::mesh
