#include "mesh/netstack/tcp_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/scope.h"
#include "mesh/netstack/address.h"
#include "mesh/netstack/interface.h"
#include "mesh/netstack/stack.h"
#include "mesh/netstack/tcp_cc.h"

namespace kiv::mesh::netstack {

namespace {

Loop& TheLoop() { return Stack::Get().loop(); }

Error ErrorFromLwip(err_t err, bool connecting) {
  switch (err) {
    case ERR_RST:
      return Error::FromErrno(connecting ? ECONNREFUSED : ECONNRESET);
    case ERR_CLSD:
      return Error::FromErrno(ENOTCONN);
    case ERR_TIMEOUT:
      return Error::FromErrno(ETIMEDOUT);
    case ERR_MEM:
      return Error::FromErrno(ENOMEM);
    case ERR_RTE:
      return Error::FromErrno(ENETUNREACH);
    case ERR_ABRT:
      // Callbacks are cleared before we abort a PCB ourselves, so this is
      // lwIP giving up after its retransmissions went unanswered.
      return Error::FromErrno(ETIMEDOUT);
    default:
      return Error::FromErrno(ECONNABORTED);
  }
}

bool Passed(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

void TcpStream::Attach(tcp_pcb* pcb, bool established) {
  pcb_ = pcb;
  self_ = shared_from_this();
  iface_->Track(this);
  tcp_arg(pcb, this);
  tcp_recv(pcb, &TcpStream::OnRecv);
  tcp_sent(pcb, &TcpStream::OnSent);
  tcp_err(pcb, &TcpStream::OnError);
  // Small request/response messages must not wait for an ACK.
  tcp_nagle_disable(pcb);
  if (established) {
    local_addr_ = EndpointToString(pcb->local_ip, pcb->local_port);
    remote_addr_ = EndpointToString(pcb->remote_ip, pcb->remote_port);
    std::lock_guard lock(mu_);
    connected_ = true;
  }
}

err_t TcpStream::Connect(const ip_addr_t& remote, uint16_t port) {
  remote_addr_ = EndpointToString(remote, port);
  err_t err = tcp_connect(pcb_, &remote, port, &TcpStream::OnConnected);
  if (err == ERR_OK) local_addr_ = EndpointToString(pcb_->local_ip, pcb_->local_port);
  return err;
}

void TcpStream::Detach() {
  if (pcb_ != nullptr) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }
  if (iface_ != nullptr) {
    iface_->Untrack(this);
    iface_ = nullptr;
  }
  auto keep = std::move(self_);  // may be the last reference; released on return
}

void TcpStream::Abort(const Error& err) {
  tcp_pcb* pcb = pcb_;
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
    cv_.notify_all();
  }
  auto keep = shared_from_this();
  Detach();
  if (pcb != nullptr) tcp_abort(pcb);
}

err_t TcpStream::OnConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* self = static_cast<TcpStream*>(arg);
  if (self == nullptr) return ERR_OK;
  self->local_addr_ = EndpointToString(pcb->local_ip, pcb->local_port);
  std::lock_guard lock(self->mu_);
  self->connected_ = true;
  self->cv_.notify_all();
  return ERR_OK;
}

err_t TcpStream::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* self = static_cast<TcpStream*>(arg);
  if (self == nullptr) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    {
      std::lock_guard lock(self->mu_);
      self->peer_eof_ = true;
      self->cv_.notify_all();
    }
    self->MaybeFinish();
    return ERR_OK;
  }
  {
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
      // Nobody will read it; keep the window open so the peer is not stalled.
      tcp_recved(pcb, p->tot_len);
    } else {
      std::vector<uint8_t> chunk(p->tot_len);
      pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
      self->rx_bytes_ += chunk.size();
      self->rx_.push_back(std::move(chunk));
      self->cv_.notify_all();
    }
  }
  pbuf_free(p);
  return ERR_OK;
}

err_t TcpStream::OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpStream*>(arg);
  if (self != nullptr) self->Flush();
  return ERR_OK;
}

void TcpStream::OnError(void* arg, err_t err) {
  auto* self = static_cast<TcpStream*>(arg);
  if (self == nullptr) return;
  self->pcb_ = nullptr;  // lwIP has freed it
  {
    std::lock_guard lock(self->mu_);
    if (!self->err_) self->err_ = ErrorFromLwip(err, !self->connected_);
    self->cv_.notify_all();
  }
  self->Detach();
}

void TcpStream::PostFlush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  TheLoop().Post([self = shared_from_this()] { self->Flush(); });
}

void TcpStream::Flush() {
  bool wrote = false;
  bool shut = false;
  {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    if (pcb_ == nullptr) return;
    // The application comes with new data: the congestion controller learns
    // whether the connection had run out of it.
    if (std::exchange(new_write_, false) && tx_len_ > 0) {
      TcpCcOnWrite(pcb_, iface_ != nullptr && iface_->PacerIdle());
    }
    while (tx_len_ > 0) {
      size_t room = tcp_sndbuf(pcb_);
      if (room == 0) break;
      size_t chunk = std::min(tx_len_, room);
      u8_t flags = TCP_WRITE_FLAG_COPY | (chunk < tx_len_ ? TCP_WRITE_FLAG_MORE : 0);
      err_t err = tcp_write(pcb_, tx_ptr_, static_cast<u16_t>(chunk), flags);
      if (err == ERR_MEM) break;  // the segment queue is full; OnSent resumes
      if (err != ERR_OK) {
        if (!err_) err_ = ErrorFromLwip(err, false);
        break;
      }
      tx_ptr_ += chunk;
      tx_len_ -= chunk;
      wrote = true;
    }
    // The rest waits for room in the send buffer: the buffer, not the
    // application, holds the connection back.
    if (tx_len_ > 0 && !err_) TcpCcOnSendBufferFull(pcb_);
    if (tx_len_ == 0 || err_) cv_.notify_all();
    shut = shut_wanted_ && tx_len_ == 0 && !fin_sent_ && !err_;
  }
  if (wrote) tcp_output(pcb_);
  if (shut) {
    fin_sent_ = true;
    tcp_shutdown(pcb_, 0, 1);
    MaybeFinish();
  }
}

void TcpStream::MaybeFinish() {
  // Both directions have ended: nothing left to do with the PCB, and lwIP
  // frees TIME_WAIT PCBs without telling us, so hand it over now.
  bool done;
  {
    std::lock_guard lock(mu_);
    done = peer_eof_ && fin_sent_;
  }
  if (done && pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    Detach();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
}

void TcpStream::AckConsumed() {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = to_ack_;
    to_ack_ = 0;
    ack_posted_ = false;
  }
  if (pcb_ == nullptr) return;
  while (n > 0) {
    auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xFFFF));
    tcp_recved(pcb_, chunk);
    n -= chunk;
  }
}

void TcpStream::CloseOnLoop() {
  if (pcb_ == nullptr) return;
  AckConsumed();
  tcp_pcb* pcb = pcb_;
  Detach();
  // Like a kernel socket: a clean FIN when everything was read, a reset when
  // unread data is thrown away.
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

Error TcpStream::WaitConnected(const Scope& scope) {
  auto wake = scope.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return connected_ || err_ || scope.Done(); });
  if (connected_) return Error();
  if (err_) return err_;
  lock.unlock();
  // Give up on the half-open attempt; the loop owns the PCB.
  TheLoop().Post([self = shared_from_this()] {
    if (self->pcb_ != nullptr) self->Abort(ClosedError());
  });
  if (scope.Err().Is(Scope::DeadlineExceeded())) return TimeoutError();
  return scope.Err();
}

Result<size_t> TcpStream::Read(void* buf, size_t n) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    if (Passed(read_deadline_)) return TimeoutError();
    if (rx_bytes_ > 0) break;
    if (n == 0) return size_t{0};
    if (peer_eof_) return Eof();
    if (err_) return err_;
    if (read_deadline_) {
      cv_.wait_until(lock, *read_deadline_);
    } else {
      cv_.wait(lock);
    }
  }
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n && !rx_.empty()) {
    auto& front = rx_.front();
    size_t take = std::min(n - got, front.size() - rx_offset_);
    std::memcpy(out + got, front.data() + rx_offset_, take);
    got += take;
    rx_offset_ += take;
    if (rx_offset_ == front.size()) {
      rx_.pop_front();
      rx_offset_ = 0;
    }
  }
  rx_bytes_ -= got;
  to_ack_ += got;
  if (!ack_posted_) {
    ack_posted_ = true;
    TheLoop().Post([self = shared_from_this()] { self->AckConsumed(); });
  }
  return got;
}

Result<size_t> TcpStream::Write(const void* buf, size_t n) {
  std::lock_guard writer(write_mu_);
  std::unique_lock lock(mu_);
  if (closed_) return ClosedError();
  if (shut_wanted_) return Error::FromErrno(EPIPE);
  if (err_) return err_;
  if (n == 0) return size_t{0};
  if (Passed(write_deadline_)) return TimeoutError();
  tx_ptr_ = static_cast<const uint8_t*>(buf);
  tx_len_ = n;
  new_write_ = true;
  PostFlush();
  for (;;) {
    if (tx_len_ == 0) return n;
    Error fail;
    if (closed_) {
      fail = ClosedError();
    } else if (err_) {
      fail = err_;
    } else if (Passed(write_deadline_)) {
      fail = TimeoutError();
    }
    if (fail) {
      // After this the loop no longer sees the caller's buffer.
      tx_ptr_ = nullptr;
      tx_len_ = 0;
      return fail;
    }
    if (write_deadline_) {
      cv_.wait_until(lock, *write_deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

Error TcpStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    closed_ = true;
    rx_.clear();
    // Unread data was never acknowledged to the window; closing with it
    // pending makes lwIP reset the connection, as a kernel socket would.
    cv_.notify_all();
  }
  TheLoop().Post([self = shared_from_this()] { self->CloseOnLoop(); });
  return Error();
}

Error TcpStream::CloseWrite() {
  std::lock_guard lock(mu_);
  if (closed_) return ClosedError();
  if (err_) return err_;
  if (shut_wanted_) return Error();
  shut_wanted_ = true;
  PostFlush();
  return Error();
}

void TcpStream::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  read_deadline_ = deadline;
  cv_.notify_all();
}

void TcpStream::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  write_deadline_ = deadline;
  cv_.notify_all();
}

}  // namespace kiv::mesh::netstack
