// Feeds arbitrary bytes to the HTTP/1.1 head and body readers, as a client
// would send them to the lab's control server and relay, or a server back to
// the control and DERP clients.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mesh/http1/body.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"

namespace http1 = kiv::mesh::http1;

namespace {

// The input as a stream that arrives chunk bytes at a time.
class InputConn : public kiv::Conn {
 public:
  InputConn(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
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
  // The first byte picks how the stream is split and whether it is read as
  // a request or a response.
  if (size == 0) return 0;
  size_t chunk = (data[0] % 17) + 1;
  bool request = data[0] & 0x80;
  InputConn conn(data + 1, size - 1, chunk);
  std::string leftover;
  auto text = http1::ReadHead(conn, leftover, 16 * 1024);
  if (!text) return 0;
  auto head = request ? http1::ParseRequestHead(*text) : http1::ParseResponseHead(*text);
  if (!head) return 0;
  (void)http1::UpgradeIs(*head, "DERP");
  auto body = http1::ReadBody(conn, *head, std::move(leftover), 64 * 1024);
  if (body && body->size() > 64 * 1024) __builtin_trap();
  return 0;
}
