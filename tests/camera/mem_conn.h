// An in-memory Conn for tests: reads come from a fixed byte string (in
// chunks of at most max_chunk, to exercise partial reads), writes are kept.
// ReadV scatters one chunk over the buffers as readv(2) does, unless turned
// off, when it is the single-buffer read every Conn has.
#pragma once

#include <algorithm>
#include <cstdint>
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
    ++reads_;
    if (closed_) return ClosedError();
    if (n == 0) return Error::New("asked to read no bytes");
    if (pos_ >= input_.size()) return read_error_ ? read_error_ : Eof();
    size_t k = Chunk(n);
    std::memcpy(buf, input_.data() + pos_, k);
    landed_.push_back({static_cast<const uint8_t*>(buf), k});
    pos_ += k;
    return k;
  }
  Result<size_t> ReadV(const iovec* iov, int count) override {
    if (!scatter_) return Conn::ReadV(iov, count);
    ++reads_;
    if (closed_) return ClosedError();
    size_t want = 0;
    for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    if (want == 0) return size_t{0};
    if (pos_ >= input_.size()) return read_error_ ? read_error_ : Eof();
    size_t k = Chunk(want);
    for (size_t i = 0, done = 0; done < k; ++i) {
      size_t part = std::min(iov[i].iov_len, k - done);
      std::memcpy(iov[i].iov_base, input_.data() + pos_ + done, part);
      if (part > 0) landed_.push_back({static_cast<const uint8_t*>(iov[i].iov_base), part});
      done += part;
    }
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
  // Reads so far, Read and ReadV alike.
  size_t reads() const { return reads_; }
  void set_scatter(bool on) { scatter_ = on; }
  // No read crosses one of these stream offsets (sorted).
  void set_cuts(std::vector<size_t> cuts) { cuts_ = std::move(cuts); }
  // Where each read put its bytes, in order.
  struct Landed {
    const uint8_t* at;
    size_t n;
  };
  const std::vector<Landed>& landed() const { return landed_; }
  const std::vector<std::string>& writes() const { return writes_; }
  void set_write_error(Error e) { write_error_ = std::move(e); }
  // Returned instead of EOF once the input is used up.
  void set_read_error(Error e) { read_error_ = std::move(e); }

 private:
  // How many bytes the next read gives when it asks for want.
  size_t Chunk(size_t want) const {
    size_t k = std::min({want, input_.size() - pos_, max_chunk_});
    auto next_cut = std::upper_bound(cuts_.begin(), cuts_.end(), pos_);
    if (next_cut != cuts_.end()) k = std::min(k, *next_cut - pos_);
    return k;
  }

  std::string input_;
  size_t max_chunk_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  bool scatter_ = true;
  std::vector<size_t> cuts_;
  std::vector<Landed> landed_;
  bool closed_ = false;
  Error write_error_;
  Error read_error_;
  std::vector<std::string> writes_;
};

}  // namespace kiv::testing
