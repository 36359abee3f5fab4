/*
 * Splits the map stream into messages and decodes them, with an encoder for the opposite
 * direction. A frame is a 4-byte little-endian length and a payload, either plain or zstd. Next
 * cuts one frame out of the buffered bytes, and DecodeMapPayload tells the two kinds apart by the
 * leading bytes.
 */
#include "mesh/control/map_frame.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kiv::mesh {

Result<std::optional<std::string>> MapFrameReader::Next() {
  size_t avail = buf_.size() - pos_;
  // An empty optional means that more bytes are needed; pos_ stays put, so the next call starts
  // again at the same length.
  if (avail < 4) return std::optional<std::string>();
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  // Bytes 5, 1, 0, 0 give 5 + 256 = 261.
  uint32_t len = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  if (len > max_) return Error::New("map message of " + std::to_string(len) + " bytes exceeds the limit");
  if (avail < 4 + size_t{len}) return std::optional<std::string>();
  std::string msg = buf_.substr(pos_ + 4, len);
  pos_ += 4 + size_t{len};
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(msg));
}

Result<std::string> DecodeMapPayload(std::string_view payload, size_t max_decoded) {
  static constexpr unsigned char kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};
  if (payload.size() < 4 || std::memcmp(payload.data(), kZstdMagic, 4) != 0) return std::string(payload);
  // The allowance grows with the payload but never passes max_decoded.
  const size_t limit =
      std::min(max_decoded, std::max(kMinDecodedAllowance, payload.size() * kMaxMapExpansion));
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  ZSTD_initDStream(ds.get());
  std::string out;
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  char chunk[16384];
  size_t rc = 1;
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer ob{chunk, sizeof chunk, 0};
    rc = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(rc)) return Error::New(std::string("map message: zstd: ") + ZSTD_getErrorName(rc));
    out.append(chunk, ob.pos);
    if (out.size() > limit) return Error::New("map message: decoded size exceeds the limit");
    if (rc == 0) break;  // one frame per message; trailing bytes are ignored
    // With the input used up and room left in chunk, the decoder has nothing more to give. A full
    // chunk may leave output pending, so the loop goes on.
    if (in.pos == in.size && ob.pos < ob.size) return Error::New("map message: truncated zstd frame");
  }
  return out;
}

std::string EncodeMapFrame(std::string_view json, bool zstd) {
  std::string payload;
  if (zstd) {
    payload.resize(ZSTD_compressBound(json.size()));
    size_t n = ZSTD_compress(payload.data(), payload.size(), json.data(), json.size(), 1);
    payload.resize(ZSTD_isError(n) ? 0 : n);
  } else {
    payload = std::string(json);
  }
  std::string out(4, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (8 * i));
  return out + payload;
}

}  // namespace kiv::mesh
