// One TCP connection of the netstack: the lwIP PCB (loop thread only) and
// the buffers and flags that the application threads share with the loop.
// Used by tcp_conn.cpp, tcp_listener.cpp and interface.cpp; the rest of the
// program sees only kiv::Conn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"
#include "lwip/tcp.h"

namespace kiv::mesh::netstack {

class Interface;

class TcpStream : public std::enable_shared_from_this<TcpStream> {
 public:
  explicit TcpStream(Interface* iface) : iface_(iface) {}

  // Loop thread. Takes over the PCB: callbacks, addresses, and a reference
  // to itself that lasts as long as the PCB is attached.
  void Attach(tcp_pcb* pcb, bool established);
  // Loop thread. Drops the PCB with a reset and fails pending and later calls
  // with err.
  void Abort(const Error& err);
  // Loop thread. Starts an outgoing connection; the result arrives through
  // WaitConnected.
  err_t Connect(const ip_addr_t& remote, uint16_t port);

  // Application side (any thread but the loop's).
  // Waits until connected, failed, or stopped by Abort; the error text is
  // that of the cause (e.g. "connection refused").
  Error WaitConnected(const Scope& scope);
  Result<size_t> Read(void* buf, size_t n);
  Result<size_t> Write(const void* buf, size_t n);
  Error Close();
  Error CloseWrite();
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  const std::string& local_addr() const { return local_addr_; }
  const std::string& remote_addr() const { return remote_addr_; }

 private:
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err);
  static void OnError(void* arg, err_t err);

  // Loop thread.
  void Flush();
  void AckConsumed();
  void CloseOnLoop();
  // Lets go of the PCB without touching it further (lwIP freed it, or it
  // now belongs to lwIP); may drop the last reference to this.
  void Detach();
  void PostFlush();  // any thread; caller holds mu_
  void MaybeFinish();

  Interface* iface_;                   // loop thread; null once detached
  tcp_pcb* pcb_ = nullptr;             // loop thread
  std::shared_ptr<TcpStream> self_;    // loop thread: set while attached
  bool fin_sent_ = false;              // loop thread
  std::string local_addr_, remote_addr_;  // written before the app sees the stream

  std::mutex write_mu_;  // one Write at a time; taken before mu_

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool connected_ = false;
  Error err_;              // the connection failed (reset, aborted, ...)
  bool closed_ = false;    // Close was called
  bool peer_eof_ = false;  // the peer sent FIN
  std::deque<std::vector<uint8_t>> rx_;
  size_t rx_offset_ = 0;   // into rx_.front()
  size_t rx_bytes_ = 0;
  size_t to_ack_ = 0;      // consumed by Read, window not yet reopened
  bool ack_posted_ = false;
  const uint8_t* tx_ptr_ = nullptr;  // the blocked writer's remaining bytes
  size_t tx_len_ = 0;
  bool new_write_ = false;  // the writer's bytes have not been flushed yet
  bool flush_posted_ = false;
  bool shut_wanted_ = false;  // CloseWrite was called
  std::optional<std::chrono::steady_clock::time_point> read_deadline_, write_deadline_;
};

}  // namespace kiv::mesh::netstack
