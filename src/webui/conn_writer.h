// The reply side of one connection: a ResponseWriter that writes straight
// to the socket, and the plain replies the server makes itself.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "webui/http_server.h"

namespace kiv::webui {

// Writes every byte of the iovecs to a socket, blocking or not; fails when
// no byte leaves for `stall`. Never raises SIGPIPE.
Error SendAll(int fd, iovec* iov, int count, std::chrono::milliseconds stall);

// "HTTP/1.1 200 OK\r\n" for the version (10 or 11) and status.
std::string StatusLine(int version, int status);

// A whole reply with a plain-text body naming the status
// ("431 Request Header Fields Too Large"), after which the server closes
// the connection.
std::string PlainReply(int status);

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(int fd, int version, bool head, bool close_requested, const std::atomic<bool>& stopping,
             std::chrono::milliseconds write_timeout)
      : fd_(fd),
        version_(version),
        head_(head),
        close_after_(close_requested),
        stopping_(stopping),
        write_timeout_(write_timeout) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  Error Reply(int status, std::span<const uint8_t> body) override;
  using ResponseWriter::Reply;
  void WriteHeader(int status) override;
  Error Write(std::span<const uint8_t> data) override;
  using ResponseWriter::Write;
  Error Flush() override;
  Error WriteFlushed(std::span<const uint8_t> head, std::span<const uint8_t> body) override;
  using ResponseWriter::WriteFlushed;
  bool ClientGone() override;
  bool Started() const override { return started_; }

  // Completes the reply after the handler returns. False when the
  // connection cannot carry another request.
  bool Finish();

 private:
  void Start();
  std::string Head(const std::string& framing);
  Error Fail(Error err);
  Error Send(iovec* iov, int count) { return Fail(SendAll(fd_, iov, count, write_timeout_)); }

  const int fd_;
  const int version_;
  const bool head_;
  bool close_after_;
  const std::atomic<bool>& stopping_;
  const std::chrono::milliseconds write_timeout_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 200;
  bool started_ = false;
  bool streamed_ = false;
  bool chunked_ = false;
  std::string pending_;
  Error failed_;
};

}  // namespace kiv::webui
