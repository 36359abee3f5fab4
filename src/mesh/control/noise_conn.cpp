/*
 * Turns transport records into a byte stream. Read drains the decrypted plain_ first, and only
 * when it is empty opens the next buffered record or reads more from raw_; Write seals and sends
 * one record at a time. The two hold separate locks, so one thread may read while another writes.
 */
#include "mesh/control/noise_conn.h"

#include <cstring>

namespace kiv::mesh {

NoiseConn::NoiseConn(std::unique_ptr<Conn> raw, NoiseSession session, std::vector<uint8_t> leftover)
    : raw_(std::move(raw)), receive_(std::move(session.receive)), send_(std::move(session.send)) {
  reader_.Feed(leftover);
}

void NoiseConn::Unread(std::vector<uint8_t> bytes) {
  std::lock_guard lock(read_mu_);
  // Plaintext not yet read goes behind the returned bytes, so these should be the ones read last.
  bytes.insert(bytes.end(), plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), plain_.end());
  plain_ = std::move(bytes);
  plain_pos_ = 0;
}

Result<size_t> NoiseConn::Read(void* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  if (n == 0) return size_t{0};
  while (plain_pos_ == plain_.size()) {
    // Stored errors are final and come up only once earlier plaintext is drained.
    if (read_err_) return read_err_;
    auto rec = reader_.Next();
    if (!rec) {
      read_err_ = rec.error();
      continue;
    }
    if (*rec) {
      auto plain = receive_.Open(**rec);
      if (!plain) {
        read_err_ = plain.error();
        continue;
      }
      plain_ = std::move(*plain);
      plain_pos_ = 0;
      continue;  // a record may carry no plaintext
    }
    uint8_t chunk[8192];
    auto got = raw_->Read(chunk, sizeof chunk);
    if (!got) {
      // A deadline may be retried; everything else is final.
      if (got.error().Is(TimeoutError())) return got.error();
      // An end of stream in the middle of a record means truncated data, so it is not reported as
      // a normal end.
      read_err_ = got.error().Is(Eof()) && reader_.Buffered() > 0 ? UnexpectedEof() : got.error();
      continue;
    }
    reader_.Feed(std::span<const uint8_t>(chunk, *got));
  }
  size_t take = std::min(n, plain_.size() - plain_pos_);
  std::memcpy(buf, plain_.data() + plain_pos_, take);
  plain_pos_ += take;
  return take;
}

Result<size_t> NoiseConn::Write(const void* buf, size_t n) {
  std::lock_guard lock(write_mu_);
  if (write_err_) return write_err_;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  std::vector<uint8_t> out;
  // Sends 10000 bytes as 4077, 4077 and 1846; a zero-length write still sends one empty record.
  for (size_t off = 0; off < n || (n == 0 && off == 0);) {
    size_t chunk = std::min(n - off, kNoiseMaxPlaintext);
    out.clear();
    if (Error err = send_.SealRecord(std::span(p + off, chunk), out)) {
      write_err_ = err;
      return err;
    }
    auto wrote = raw_->Write(out.data(), out.size());
    if (!wrote) {
      write_err_ = wrote.error();
      raw_->Close();
      return wrote.error();
    }
    off += chunk;
    if (n == 0) break;
  }
  return n;
}

}  // namespace kiv::mesh
