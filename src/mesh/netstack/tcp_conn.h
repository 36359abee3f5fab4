// A TCP connection through the netstack as a kiv::Conn. Read, Write and
// their deadlines work from any thread; Close from another thread wakes
// blocked calls. Write returns once lwIP has taken (copied) all the bytes.
#pragma once

#include <memory>

#include "common/conn.h"

namespace kiv::mesh::netstack {

class TcpStream;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<TcpStream> stream);
  ~TcpConn() override;

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override;
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  Error Close() override;
  Error CloseWrite() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  std::shared_ptr<TcpStream> stream_;
};

}  // namespace kiv::mesh::netstack
