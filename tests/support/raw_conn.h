// A plain loopback TCP client for tests that speak raw bytes to a server:
// send anything at all, read until the server closes, and see the status of
// the first HTTP reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::test {

class RawConn {
 public:
  // Blocking unless asked otherwise; a non-blocking one may still be
  // connecting when this returns.
  explicit RawConn(int port, bool blocking = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        (blocking || errno != EINPROGRESS)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes or the time is up; true when it closed.
  bool ReadToClose(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // end or reset
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // The status of the first reply read so far, or 0.
  int Status() const {
    if (got_.size() < 12 || got_.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(got_.substr(9, 3).c_str());
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

}  // namespace kiv::test
