/*
 * Gives TCP connections, dialling and listening with blocking calls on top of non-blocking sockets
 * and poll. Reads, writes and accepts try the system call first and poll only when it would block;
 * an event descriptor lets Close on another thread wake them, and a deadline or scope bounds the
 * wait. DialAddresses does lookup and connecting for both DialTcp, which returns a raw descriptor,
 * and TcpDialer, which wraps it in a TcpConn. Closing sets an atomic flag before it wakes the
 * waiters, and the descriptors are released in the destructors.
 */
#include "common/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kiv {

namespace {

// Blocked calls look at their deadline again at least this often, so a
// deadline set while they wait takes effect.
constexpr int kDeadlineRecheckMs = 200;

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  } else {
    // Other address families have no host and port to show.
    return "?";
  }
  return JoinHostPort(host, port);
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failure costs only the text, as the result serves messages and a listener's address.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(ss);
}

std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return SockaddrText(ss);
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Gives poll a wait of 0 to 200 ms, never -1, so WaitReady comes back to look at the deadline even
// when none was set at first.
int PollMsUntil(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return kDeadlineRecheckMs;
  // The cast cuts off fractions, so 1 is added to avoid a zero wait just before the deadline: 0.4
  // ms left gives 1, 5.7 ms gives 6, and 3 ms past gives -2, which is clamped to 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, kDeadlineRecheckMs));
}

}  // namespace

// Splits at the port without checking either half: host and port may come back empty, as in ":80"
// or "host:". Callers decide what an empty half means; TcpDialer takes localhost, and Listen takes
// the wildcard address and port 0.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", address, why)); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "80".
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // An IPv6 address without brackets is refused, since "::1:80" could be read with or without a
  // port.
  if (address.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons in address");
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host means IPv6; the brackets let SplitHostPort take the result apart again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Takes ownership of fd. The addresses are stored now because getpeername can fail once the
// connection is gone, and error messages still need them.
TcpConn::TcpConn(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Read and Write depend on EAGAIN to get to WaitReady; on a blocking socket they would hang in
  // the kernel, out of reach of deadlines.
  SetNonBlocking(fd_);
  local_ = LocalOf(fd_);
  remote_ = RemoteOf(fd_);
}

TcpConn::~TcpConn() {
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::optional<Clock::time_point> TcpConn::ReadDeadline() const {
  std::lock_guard lock(deadline_mu_);
  return read_deadline_;
}

std::optional<Clock::time_point> TcpConn::WriteDeadline() const {
  std::lock_guard lock(deadline_mu_);
  return write_deadline_;
}

// Sends no wake-up: a blocked read sees the new value after its current poll, at most
// kDeadlineRecheckMs later. A deadline matters only when a call has to wait; data already there is
// returned even after it has passed.
void TcpConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(deadline_mu_);
  read_deadline_ = deadline;
}

void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(deadline_mu_);
  write_deadline_ = deadline;
}

bool TcpConn::SetReadWaitHook(std::function<void()> hook) {
  // Stored without a lock, so it must be set before another thread starts reading. The hook runs
  // on the reading thread just before each wait, possibly several times in one read; an empty
  // function turns it off.
  read_wait_hook_ = std::move(hook);
  return true;
}

Error TcpConn::OpError(std::string_view op, const Error& cause) const {
  return Error::Wrap(cause, fmt::format("{} tcp {}->{}", op, local_, remote_));
}

// Waits until the socket is ready for events, the connection is closed or the deadline passes. An
// empty Error means the caller should try its system call again, not that the call will succeed.
// The deadline is fetched anew on each turn, so it can be moved or removed during the wait.
Error TcpConn::WaitReady(short events, std::string_view op) {
  const bool reading = (events & POLLIN) != 0;
  for (;;) {
    if (closed_.load()) return OpError(op, ClosedError());
    auto deadline = reading ? ReadDeadline() : WriteDeadline();
    if (deadline && Clock::now() >= *deadline) return OpError(op, TimeoutError());
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, PollMsUntil(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpError(op, Error::FromErrno(errno));
    }
    // Checked before the socket, because the shutdown in Close makes that ready as well and the
    // closing is the real reason.
    if (fds[1].revents != 0) return OpError(op, ClosedError());
    // Error and hang-up flags count as ready too; the next recv or send then reports the cause.
    if (fds[0].revents != 0) return Error();
  }
}

Result<size_t> TcpConn::Read(void* buf, size_t n) {
  // recv with a length of 0 can return 0, which would be taken for the end of the stream.
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_.load()) return OpError("read", ClosedError());
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    // Our own shutdown also makes recv return 0, so closed_ tells a local close from the peer's.
    // The end of the stream is returned as plain Eof, without OpError's wrapping.
    if (r == 0) return closed_.load() ? OpError("read", ClosedError()) : Error(Eof());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An error that arrives while Close is running is reported as the close.
      if (closed_.load()) return OpError("read", ClosedError());
      return OpError("read", Error::FromErrno(errno));
    }
    if (read_wait_hook_) read_wait_hook_();
    if (Error e = WaitReady(POLLIN, "read")) return e;
  }
}

Result<size_t> TcpConn::ReadV(const iovec* iov, int count) {
  size_t n = 0;
  // The sizes are added up only to catch a request for no bytes, which would look like the end of
  // the stream below.
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_.load()) return OpError("read", ClosedError());
    ssize_t r = ::readv(fd_, iov, count);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return closed_.load() ? OpError("read", ClosedError()) : Error(Eof());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return OpError("read", ClosedError());
      return OpError("read", Error::FromErrno(errno));
    }
    if (read_wait_hook_) read_wait_hook_();
    if (Error e = WaitReady(POLLIN, "read")) return e;
  }
}

// Unlike Read, goes on until all n bytes are handed to the kernel, so success returns n. After an
// error the caller gets only the error, not how much of buf was sent.
Result<size_t> TcpConn::Write(const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return OpError("write", ClosedError());
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return OpError("write", ClosedError());
      return OpError("write", Error::FromErrno(errno));
    }
    if (Error e = WaitReady(POLLOUT, "write")) return e;
  }
  return done;
}

Error TcpConn::Close() {
  // The exchange lets one caller through; later ones get ClosedError. The flag is set before
  // shutdown so that threads woken by it find closed_ already true.
  if (closed_.exchange(true)) return OpError("close", ClosedError());
  // The descriptor stays open until destruction so that no other socket can
  // take its number while another thread still polls it.
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  // The counter is not read back, so it stays readable and wakes a blocked reader and a blocked
  // writer alike.
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  return Error();
}

Error TcpConn::CloseWrite() {
  if (closed_.load()) return OpError("close", ClosedError());
  // Ends only the sending side: the peer sees the end of the stream while Read still works here.
  // closed_ stays false, so Close must still be called.
  if (::shutdown(fd_, SHUT_WR) != 0) return OpError("close", Error::FromErrno(errno));
  return Error();
}

namespace {

// Where a dial stopped, so that each entry point can word the error its way.
enum class DialStep { kConnected, kNoAddress, kLookup, kSocket, kConnect, kPoll, kEnded };

struct DialOutcome {
  int fd = -1;
  // Remains in place if the address list turns out empty. fd is valid only with kConnected and
  // then belongs to whoever receives the outcome.
  DialStep step = DialStep::kNoAddress;
  Error err;  // the step's own error, without the address dialled
};

int AddressFamily(IpFamily family) {
  switch (family) {
    case IpFamily::kV4:
      return AF_INET;
    case IpFamily::kV6:
      return AF_INET6;
    case IpFamily::kAny:
      break;
  }
  return AF_UNSPEC;
}

// The one way this program opens a TCP connection with the OS stack.
DialOutcome DialAddresses(const Scope& scope, const std::string& host, const std::string& port,
                          const TcpDialOptions& opts) {
  DialOutcome out;
  addrinfo hints{};
  hints.ai_family = AddressFamily(opts.family);
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names such as "http" are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    out.step = DialStep::kLookup;
    out.err = Error::New(fmt::format("lookup {}: {}", host, gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai)));
    return out;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Made after the lookup, so connect_timeout does not count lookup time, and it covers all
  // addresses together rather than each one. Being a child of scope, it ends with the caller's
  // scope too.
  const Scope attempt = opts.connect_timeout ? scope.WithTimeout(*opts.connect_timeout) : scope;
  // A later failure replaces an earlier one, so the outcome describes the last address that was
  // tried.
  auto failed = [&](DialStep step, Error err) {
    out.step = step;
    out.err = std::move(err);
  };
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (attempt.Done()) {
      // An address that failed before keeps its error; otherwise the end of
      // the scope is the reason.
      if (!out.err) failed(DialStep::kEnded, attempt.Err());
      break;
    }
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failed(DialStep::kSocket, Error::FromErrno(errno, "socket"));
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; the loop below waits for its
    // result. A return of 0 means it connected at once and skips that loop.
    if (r != 0 && errno != EINPROGRESS) {
      failed(DialStep::kConnect, Error::FromErrno(errno));
      ::close(fd);
      continue;
    }
    bool connected = r == 0;
    while (!connected) {
      if (attempt.Done()) {
        failed(DialStep::kEnded, attempt.Err());
        break;
      }
      // The scope's descriptor only cuts the poll short; its end is noticed by the Done test at
      // the top of the loop.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {attempt.WakeFd(), POLLIN, 0}};
      int pr = ::poll(fds, 2, attempt.PollTimeoutMs(kDeadlineRecheckMs));
      if (pr < 0) {
        if (errno == EINTR) continue;
        failed(DialStep::kPoll, Error::FromErrno(errno, "poll"));
        break;
      }
      if (pr > 0 && fds[0].revents != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writable only means that the attempt is over. SO_ERROR says how: 0 for connected,
        // otherwise the errno that connect would have given.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          failed(DialStep::kConnect, Error::FromErrno(soerr));
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    int one = 1;
    // Turns off Nagle's algorithm so that small writes go out without waiting for earlier data to
    // be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.fd = fd;
    out.step = DialStep::kConnected;
    out.err = Error();
    return out;
  }
  return out;
}

}  // namespace

Result<int> DialTcp(const Scope& scope, std::string_view host, uint16_t port, const TcpDialOptions& opts) {
  DialOutcome d = DialAddresses(scope, std::string(host), std::to_string(port), opts);
  switch (d.step) {
    case DialStep::kConnected:
      // The caller now owns the descriptor, which is in non-blocking mode.
      return d.fd;
    case DialStep::kLookup:
      // Not wrapped, because the lookup error already names the host.
      return d.err;
    case DialStep::kNoAddress:
      return Error::New(fmt::format("no addresses for {}", host));
    default:
      return Error::Wrap(d.err, fmt::format("dial {}:{}", host, port));
  }
}

Result<std::unique_ptr<Conn>> TcpDialer::DialContext(const Scope& scope, std::string_view network,
                                                     std::string_view address) {
  auto fail = [&](const Error& cause) { return Error::Wrap(cause, fmt::format("dial {} {}", network, address)); };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail(Error::New(fmt::format("unknown network {}", network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return fail(hp.error());
  TcpDialOptions opts;
  opts.family = network == "tcp4" ? IpFamily::kV4 : network == "tcp6" ? IpFamily::kV6 : IpFamily::kAny;
  const std::string host = hp->first.empty() ? "localhost" : hp->first;
  DialOutcome d = DialAddresses(scope, host, hp->second, opts);
  if (d.step == DialStep::kConnected) return std::unique_ptr<Conn>(std::make_unique<TcpConn>(d.fd));
  // Comes before the scope test, so a failed lookup keeps its own message even if the scope has
  // ended meanwhile.
  if (d.step == DialStep::kLookup) return fail(d.err);
  // Once the caller's scope is done, its reason replaces whatever the last address reported. A
  // passed deadline reads "i/o timeout" but keeps the original error as its cause.
  if (scope.Done()) {
    Error why = scope.Err();
    return fail(why.Is(Scope::DeadlineExceeded()) ? Error::WithCause("i/o timeout", why) : why);
  }
  switch (d.step) {
    case DialStep::kNoAddress:
      return fail(Error::New("no suitable address found"));
    case DialStep::kConnect:
      return fail(Error::Wrap(d.err, "connect"));
    default:
      return fail(d.err);
  }
}

// Takes ownership of both descriptors.
TcpListener::TcpListener(int fd, int wake_fd, std::string addr, int port)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)), port_(port) {}

TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  auto fail = [&](const Error& cause) { return Error::Wrap(cause, fmt::format("listen tcp {}", address)); };
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  // Port 0 lets the kernel choose a free port, which is why the real one is read back with
  // getsockname below.
  int gai = getaddrinfo(host, hp->second.empty() ? "0" : hp->second.c_str(), &hints, &res);
  if (gai != 0) return fail(Error::New(fmt::format("lookup {}: {}", hp->first, gai_strerror(gai))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Without a host, prefer the IPv6 wildcard, which also takes IPv4.
  addrinfo* pick = res;
  if (host == nullptr) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) return fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host == nullptr) {
    int zero = 0;
    // The system default may limit an IPv6 socket to IPv6; clearing the option lets IPv4 clients
    // reach the wildcard address.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Built before the close below, which may change errno.
    Error e = Error::FromErrno(errno, "bind");
    ::close(fd);
    return fail(e);
  }
  // Accept must get EAGAIN when no client is waiting, or it would block where neither Close nor
  // the scope can reach it.
  SetNonBlocking(fd);
  std::string bound = LocalOf(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, bound, port));
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const Scope& scope) {
  for (;;) {
    if (closed_.load()) return Error::Wrap(ClosedError(), fmt::format("accept tcp {}", addr_));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // accept4 was not asked for a non-blocking socket; the TcpConn constructor sets that mode.
      return std::make_unique<TcpConn>(fd);
    }
    // ECONNABORTED means that a client gave up while still in the queue, which is no reason to
    // stop accepting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::Wrap(Error::FromErrno(errno), fmt::format("accept tcp {}", addr_));
    }
    // Looked at only when no client is waiting, so a queued connection is still returned after the
    // scope has ended.
    if (scope.Done()) return Error::Wrap(scope.Err(), fmt::format("accept tcp {}", addr_));
    // The results are not examined: whichever descriptor woke the poll, the next turn tests
    // closed_, the queue and the scope again.
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {scope.WakeFd(), POLLIN, 0}};
    int r = ::poll(fds, 3, scope.PollTimeoutMs());
    if (r < 0 && errno != EINTR) return Error::Wrap(Error::FromErrno(errno), fmt::format("accept tcp {}", addr_));
  }
}

void TcpListener::Close() {
  // Calling it again does nothing. The listening socket itself stays open until destruction, as an
  // Accept on another thread may still be polling it.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace kiv
