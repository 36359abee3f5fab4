// Stream connections over the operating system's TCP stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"

namespace kiv {

// One connected TCP socket. Reads and writes wait in poll() so that
// deadlines and a Close from another thread cut them short.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> ReadV(const iovec* iov, int count) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override;
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  bool SetReadWaitHook(std::function<void()> hook) override;
  Error Close() override;
  Error CloseWrite() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  int fd() const { return fd_; }

 private:
  // Waits until fd_ is ready for events, the deadline passes or Close runs.
  Error WaitReady(short events, std::string_view op);
  std::optional<Clock::time_point> ReadDeadline() const;
  std::optional<Clock::time_point> WriteDeadline() const;
  Error OpError(std::string_view op, const Error& cause) const;

  const int fd_;
  const int wake_fd_;  // eventfd, readable once Close has run
  std::atomic<bool> closed_{false};
  std::string local_;
  std::string remote_;
  mutable std::mutex deadline_mu_;  // guards the two deadlines
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  std::function<void()> read_wait_hook_;  // set before reading begins
};

// Which addresses of a name a dial may use.
enum class IpFamily { kAny, kV4, kV6 };

struct TcpDialOptions {
  IpFamily family = IpFamily::kAny;
  // Bounds the whole dial, every address tried, on top of the scope;
  // nullopt: the scope alone.
  std::optional<Clock::duration> connect_timeout;
};

// Opens a TCP connection to host:port with the OS stack and returns the
// connected socket, which the caller owns (non-blocking, close-on-exec,
// TCP_NODELAY set). host is an address literal or a name to resolve; its
// addresses are tried one after another in the resolver's order until one
// connects, the scope ends or connect_timeout passes.
// Errors read "lookup HOST: REASON" when the name does not resolve, else
// "dial HOST:PORT: CAUSE" with what the last address tried ended with: the
// system error of connect ("connection refused", reachable with Error::Is),
// the scope's error when it ended or connect_timeout passed (Scope::Canceled,
// Scope::DeadlineExceeded), or "socket: ..." / "poll: ...".
Result<int> DialTcp(const Scope& scope, std::string_view host, uint16_t port, const TcpDialOptions& opts = {});

// Dials with the OS stack (DialTcp): "host:port" or "[v6]:port" (an empty
// host is "localhost"), network "tcp", "tcp4" or "tcp6". Errors read like a
// socket library's: "dial tcp ADDRESS: connect: connection refused", "dial
// tcp ADDRESS: i/o timeout" when the scope's deadline passed (the deadline
// stays reachable), "dial tcp ADDRESS: lookup HOST: REASON".
class TcpDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override;
};

// Splits "host:port" or "[v6]:port"; error text like "address x: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int port);

// A listening TCP socket.
class TcpListener {
 public:
  // address is "host:port" ("127.0.0.1:0" picks a free port; ":8080" binds every interface).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection, until the scope ends or Close runs.
  Result<std::unique_ptr<TcpConn>> Accept(const Scope& scope);
  // Wakes a blocked Accept; later Accepts fail.
  void Close();
  // The bound address, with the port the system chose.
  std::string Addr() const { return addr_; }
  int Port() const { return port_; }
  // For socket options on what Accept will hand out (they inherit them).
  int fd() const { return fd_; }

 private:
  TcpListener(int fd, int wake_fd, std::string addr, int port);
  const int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_;
};

}  // namespace kiv
