// An in-memory Conn for tests: reads come from a fixed byte string (in
// chunks of at most max_chunk, to exercise partial reads), writes are kept.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/conn.h"

namespace kiv::testing {

class MemConn : public Conn {
 public:
  explicit MemConn(std::string input = {}, size_t max_chunk = SIZE_MAX)
      : input_(std::move(input)), max_chunk_(max_chunk) {}

  Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return ClosedError();
    if (pos_ >= input_.size()) return read_error_ ? read_error_ : Eof();
    size_t k = std::min({n, input_.size() - pos_, max_chunk_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<size_t> Write(const void* buf, size_t n) override {
    if (closed_) return ClosedError();
    if (write_error_) return write_error_;
    writes_.emplace_back(static_cast<const char*>(buf), n);
    return n;
  }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  Error Close() override {
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  std::string LocalAddr() const override { return "mem:local"; }
  std::string RemoteAddr() const override { return "mem:remote"; }

  // Rewinds so benchmarks can read the same stream again.
  void Rewind() { pos_ = 0; }
  size_t consumed() const { return pos_; }
  const std::vector<std::string>& writes() const { return writes_; }
  void set_write_error(Error e) { write_error_ = std::move(e); }
  // Returned instead of EOF once the input is used up.
  void set_read_error(Error e) { read_error_ = std::move(e); }

 private:
  std::string input_;
  size_t max_chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
  Error write_error_;
  Error read_error_;
  std::vector<std::string> writes_;
};

}  // namespace kiv::testing
