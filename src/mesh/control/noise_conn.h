// A byte stream over Noise transport records on top of another connection.
// Reads reassemble the plaintext stream across records; writes split into
// records of at most 4096 bytes. A failed write leaves the nonces out of
// step, so it ends the connection.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/conn.h"
#include "mesh/control/noise.h"

namespace kiv::mesh {

class NoiseConn : public Conn {
 public:
  // leftover: bytes already read from raw that belong to the record stream.
  NoiseConn(std::unique_ptr<Conn> raw, NoiseSession session, std::vector<uint8_t> leftover = {});

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { raw_->SetWriteDeadline(d); }
  Error Close() override { return raw_->Close(); }
  Error CloseWrite() override { return raw_->CloseWrite(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  // Puts plaintext back in front of the stream (after peeking at a header).
  void Unread(std::vector<uint8_t> bytes);

 private:
  std::unique_ptr<Conn> raw_;
  std::mutex read_mu_;  // guards receive_, reader_, plain_, plain_pos_, read_err_
  NoiseCipher receive_;
  NoiseRecordReader reader_;
  std::vector<uint8_t> plain_;
  size_t plain_pos_ = 0;
  Error read_err_;
  std::mutex write_mu_;  // guards send_ and write_err_
  NoiseCipher send_;
  Error write_err_;
};

}  // namespace kiv::mesh
