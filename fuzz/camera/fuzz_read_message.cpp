// Feeds arbitrary bytes to the message reader as a camera would send them,
// read after read until the stream is used up or rejected, and parses each
// header as every record the session reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "camera/protocol.h"
#include "common/conn.h"

namespace {

// Serves the input in reads whose sizes come from the input's first byte,
// so partial reads are explored too.
class BytesConn : public kiv::Conn {
 public:
  BytesConn(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  kiv::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ >= size_) return kiv::Eof();
    size_t k = std::min({n, size_ - pos_, chunk_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  kiv::Result<size_t> Write(const void*, size_t n) override { return n; }
  void SetReadDeadline(std::optional<kiv::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<kiv::Clock::time_point>) override {}
  kiv::Error Close() override { return {}; }
  kiv::Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  BytesConn conn(data + 1, size - 1, chunk == 64 ? SIZE_MAX : chunk);
  for (int i = 0; i < 64; ++i) {
    auto m = kiv::camera::ReadMessage(conn);
    if (!m.ok()) break;
    if (m->header_json.size() > kiv::camera::kMaxHeaderJsonSize) __builtin_trap();
    if (m->body.size() > kiv::camera::kMaxBodySize) __builtin_trap();
    (void)kiv::camera::ParseBaseHeader(m->header_json);
    (void)kiv::camera::ParseFrameHeader(m->header_json);
    (void)kiv::camera::ParseEventHeader(m->header_json);
    (void)kiv::camera::ParseErrorHeader(m->header_json);
  }
  return 0;
}
