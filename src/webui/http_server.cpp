#include "webui/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/equal_fold.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/tcp.h"
#include "webui/conn_writer.h"
#include "webui/request_reader.h"
#include "webui/worker_pool.h"

namespace kiv::webui {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A refused request's connection is read and dropped this long before it
// closes: closing on unread bytes would reset the connection and could
// destroy the reply before the client reads it.
constexpr auto kDrainTime = 500ms;
// Out of descriptors (or at the connection cap), accepting waits this long
// before it tries again.
constexpr auto kAcceptPause = 100ms;
// Descriptors kept for the rest of the program (the mesh node's own
// connections, files) when the cap comes from the descriptor limit.
constexpr uint64_t kReservedDescriptors = 256;
// Bytes read from a socket at once, into one buffer shared by every
// connection: a connection holds only the bytes of its unfinished request.
constexpr size_t kReadChunk = 64 << 10;
// Connections taken from the listener per wake-up, so a flood of new
// connections cannot hold back requests on open ones.
constexpr int kAcceptBatch = 64;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace

HttpLimits HttpLimits::Defaults() {
  HttpLimits l;
  l.head_timeout = EnvMillis("KIV_TEST_HTTP_HEAD_TIMEOUT_MS", l.head_timeout);
  l.body_timeout = EnvMillis("KIV_TEST_HTTP_BODY_TIMEOUT_MS", l.body_timeout);
  l.idle_timeout = EnvMillis("KIV_TEST_HTTP_IDLE_TIMEOUT_MS", l.idle_timeout);
  return l;
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // An unlimited hard limit is still bounded by the kernel's nr_open.
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) want.rlim_cur = 1 << 20;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(rl.rlim_cur);
}

bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), true, &key)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, &value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}


namespace {

enum class ConnState {
  kIdle,      // waiting for the first byte of a request
  kHead,      // reading a request head
  kBody,      // reading a request body
  kHandler,   // a worker runs the handler; the reactor leaves it alone
  kDraining,  // refused: reading and dropping until the client goes
};

struct Conn {
  explicit Conn(int f) : fd(f) {}
  const int fd;
  ConnState state = ConnState::kIdle;
  std::string in;  // received and not yet parsed: an unfinished request
  std::unique_ptr<RequestReader> reader;
  Clock::time_point deadline{};
  bool timed = false;
};

// Tags of the two descriptors in the epoll set that are not connections.
char kListenTag;
char kWakeTag;

}  // namespace

// One thread (the one in Serve) reads every connection's requests with
// epoll; a request read whole goes to a worker with its connection, which
// comes back to the reactor when the reply is done and the client keeps it.
struct HttpServer::Impl {
  Impl(HttpHandler h, HttpLimits l) : handler(std::move(h)), limits(l), scratch(kReadChunk) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd >= 0 && wake_fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &kWakeTag;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    }
  }
  ~Impl() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // --- any thread ---
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // Ends a connection that no other thread is using.
  void Close(Conn* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
      // Under the lock, so Shutdown never cuts a number already reused.
      ::close(c->fd);
      changed.notify_all();
    }
    delete c;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  // --- a worker ---
  void RunHandler(Conn* c, const HttpRequest& req, bool keep_alive);

  // --- the reactor (Serve's thread) ---
  Error Loop();
  Error AcceptSome();
  void OnEvent(Conn* c);
  void StartRequest(Conn* c);
  void Process(Conn* c);
  void Dispatch(Conn* c);
  void Refuse(Conn* c, int status);
  void Resume(Conn* c);
  void Drop(Conn* c) {
    ClearDeadline(c);
    Close(c);
  }
  bool Watch(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) == 0;
  }
  void Unwatch(Conn* c) { ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr); }
  void SetDeadline(Conn* c, Clock::duration after) {
    ClearDeadline(c);
    c->deadline = Clock::now() + after;
    c->timed = true;
    deadlines.emplace(c->deadline, c);
  }
  void ClearDeadline(Conn* c) {
    if (!c->timed) return;
    deadlines.erase({c->deadline, c});
    c->timed = false;
  }
  void Expire(Clock::time_point now);
  // Runs f on c; should it throw (out of memory), c alone ends.
  template <typename F>
  void Guarded(Conn* c, F&& f) {
    try {
      f(c);
    } catch (...) {
      if (c->state != ConnState::kHandler) Drop(c);
    }
  }
  void PauseAccepting();
  void MaybeResumeAccepting(Clock::time_point now);
  int WaitMillis(Clock::time_point now) const;
  void Teardown();

  const HttpHandler handler;
  const HttpLimits limits;
  size_t max_conns = 1024;
  std::unique_ptr<TcpListener> listener;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;  // a connection ended, or Serve returned
  std::unordered_set<Conn*> conns;  // every open connection
  std::vector<Conn*> returned;      // back from workers, for the reactor
  bool serving = false;             // the reactor takes connections back from workers
  bool running = false;             // Serve has not returned yet

  // The reactor's own.
  std::set<std::pair<Clock::time_point, Conn*>> deadlines;
  bool accept_paused = false;
  Clock::time_point accept_resume{};
  std::vector<char> scratch;

  // Last, so it is the first to go: its threads end before the rest.
  WorkerPool pool;
};

Error HttpServer::Impl::Loop() {
  {
    std::lock_guard lock(mu);
    if (stopping.load()) return Error::New("http: Server closed");
    serving = true;
    running = true;
  }
  Error result;
  epoll_event events[128];
  while (!stopping.load()) {
    int n = ::epoll_wait(epoll_fd, events, 128, WaitMillis(Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::FromErrno(errno, "http: epoll_wait");
      break;
    }
    for (int i = 0; i < n && !result; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &kWakeTag) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      } else if (tag == &kListenTag) {
        result = AcceptSome();
      } else {
        Guarded(static_cast<Conn*>(tag), [&](Conn* c) { OnEvent(c); });
      }
    }
    if (result) break;
    std::vector<Conn*> back;
    {
      std::lock_guard lock(mu);
      back.swap(returned);
    }
    for (Conn* c : back) Guarded(c, [&](Conn* c) { Resume(c); });
    auto now = Clock::now();
    Expire(now);
    MaybeResumeAccepting(now);
  }
  if (!result) result = Error::New("http: Server closed");
  Teardown();
  return result;
}

void HttpServer::Impl::Teardown() {
  if (!accept_paused && listen_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  accept_paused = false;
  std::vector<Conn*> ours;
  {
    std::lock_guard lock(mu);
    serving = false;
    for (Conn* c : returned) c->state = ConnState::kIdle;
    returned.clear();
    for (Conn* c : conns) {
      if (c->state != ConnState::kHandler) ours.push_back(c);
    }
  }
  // Workers close their own connections from now on.
  for (Conn* c : ours) Drop(c);
  std::lock_guard lock(mu);
  running = false;
  changed.notify_all();
}

int HttpServer::Impl::WaitMillis(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!deadlines.empty()) next = deadlines.begin()->first;
  if (accept_paused) next = std::min(next, accept_resume);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

Error HttpServer::Impl::AcceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (Count() >= max_conns) {
      PauseAccepting();
      return {};
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return {};
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: try again in a moment
        // instead of spinning on a listener that stays readable.
        PauseAccepting();
        return {};
      }
      if (stopping.load()) return {};
      if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EFAULT || e == EOPNOTSUPP) {
        return Error::Wrap(Error::FromErrno(e), "http: accept");
      }
      // The connection failed before it was taken (ECONNABORTED, EPROTO,
      // network errors passed on by the kernel): the next one may not.
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn* c = new (std::nothrow) Conn(fd);
    if (c == nullptr) {
      ::close(fd);
      PauseAccepting();
      return {};
    }
    try {
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(fd);
        delete c;
        return {};
      }
      conns.insert(c);
    } catch (const std::exception&) {
      ::close(fd);
      delete c;
      PauseAccepting();
      return {};
    }
    if (!Watch(c)) {
      Close(c);
      continue;
    }
    Guarded(c, [&](Conn* c) { SetDeadline(c, limits.idle_timeout); });
  }
  return {};
}

void HttpServer::Impl::PauseAccepting() {
  if (!accept_paused) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    accept_paused = true;
  }
  accept_resume = Clock::now() + kAcceptPause;
}

void HttpServer::Impl::MaybeResumeAccepting(Clock::time_point now) {
  if (!accept_paused || now < accept_resume) return;
  if (Count() >= max_conns) {
    accept_resume = now + kAcceptPause;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &kListenTag;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) == 0) {
    accept_paused = false;
  } else {
    accept_resume = now + kAcceptPause;
  }
}

void HttpServer::Impl::OnEvent(Conn* c) {
  if (c->state == ConnState::kDraining) {
    for (;;) {
      ssize_t n = ::recv(c->fd, scratch.data(), scratch.size(), 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      Drop(c);
      return;
    }
  }
  ssize_t n = ::recv(c->fd, scratch.data(), scratch.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Drop(c);
    return;
  }
  if (n == 0) {
    // The client is gone (or sends nothing more); an unfinished request
    // cannot be answered.
    Drop(c);
    return;
  }
  try {
    c->in.append(scratch.data(), static_cast<size_t>(n));
  } catch (const std::exception&) {
    Refuse(c, 503);
    return;
  }
  if (c->state == ConnState::kIdle) StartRequest(c);
  Process(c);
}

void HttpServer::Impl::StartRequest(Conn* c) {
  c->state = ConnState::kHead;
  c->reader = std::make_unique<RequestReader>(limits.max_head_bytes, limits.max_body_bytes);
  SetDeadline(c, limits.head_timeout);
}

void HttpServer::Impl::Process(Conn* c) {
  RequestReader::Step step = c->reader->Feed(&c->in);
  if (c->state == ConnState::kHead && c->reader->HeadDone()) {
    c->state = ConnState::kBody;
    SetDeadline(c, limits.body_timeout);
    if (c->reader->TakeContinue()) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      // A socket with nothing sent yet takes these few bytes at once.
      if (::send(c->fd, k100.data(), k100.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(k100.size())) {
        Drop(c);
        return;
      }
    }
  }
  switch (step) {
    case RequestReader::Step::kMore:
      if (c->in.empty()) std::string().swap(c->in);
      return;
    case RequestReader::Step::kFailed:
      Refuse(c, c->reader->FailStatus());
      return;
    case RequestReader::Step::kDone:
      Dispatch(c);
      return;
  }
}

void HttpServer::Impl::Dispatch(Conn* c) {
  HttpRequest req = c->reader->TakeRequest();
  bool keep_alive = c->reader->KeepAlive();
  c->reader.reset();
  if (c->in.empty()) std::string().swap(c->in);
  ClearDeadline(c);
  Unwatch(c);
  c->state = ConnState::kHandler;
  bool taken = false;
  try {
    taken = pool.Submit([this, c, req = std::move(req), keep_alive] { RunHandler(c, req, keep_alive); });
  } catch (const std::exception&) {
    taken = false;
  }
  if (taken) return;
  // No thread for the handler: the server is out of resources for now.
  c->state = ConnState::kIdle;
  if (!Watch(c)) {
    Close(c);
    return;
  }
  Refuse(c, 503);
}

void HttpServer::Impl::RunHandler(Conn* c, const HttpRequest& req, bool keep_alive) {
  bool again = false;
  try {
    ConnWriter w(c->fd, req.version, req.method == "HEAD", !keep_alive, stopping, limits.write_timeout);
    try {
      handler(req, w);
      again = w.Finish();
    } catch (const std::exception& e) {
      log::Printf("http: handler for {} failed: {}", Quote(req.path), Quote(e.what()));
      if (!w.Started()) {
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        (void)w.Reply(500, "500 Internal Server Error");
      }
    }
  } catch (...) {
    again = false;
  }
  {
    std::lock_guard lock(mu);
    if (again && serving && !stopping.load()) {
      returned.push_back(c);
      Wake();
      return;
    }
  }
  Close(c);
}

void HttpServer::Impl::Refuse(Conn* c, int status) {
  c->reader.reset();
  std::string().swap(c->in);
  std::string reply = PlainReply(status);
  // A socket with nothing unsent takes a reply this small at once; if not,
  // the client was not reading and gets the connection's end instead.
  [[maybe_unused]] ssize_t n = ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c->fd, SHUT_WR);
  c->state = ConnState::kDraining;
  SetDeadline(c, kDrainTime);
}

void HttpServer::Impl::Resume(Conn* c) {
  c->state = ConnState::kIdle;
  if (!Watch(c)) {
    Close(c);
    return;
  }
  if (c->in.empty()) {
    SetDeadline(c, limits.idle_timeout);
    return;
  }
  // The client sent its next request before this reply ended.
  StartRequest(c);
  Process(c);
}

void HttpServer::Impl::Expire(Clock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    Conn* c = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    c->timed = false;
    if (c->state == ConnState::kHead || c->state == ConnState::kBody) {
      Guarded(c, [&](Conn* c) { Refuse(c, 408); });
    } else {
      Close(c);
    }
  }
}

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() { Shutdown(); }

Error HttpServer::Listen(const std::string& host, int64_t port) {
  std::string address = JoinHostPort(host, static_cast<int>(port));
  if (port < 0 || port > 65535) {
    return Error::New(fmt::format("listen tcp {}:{}: invalid port", host, port));
  }
  if (impl_->epoll_fd < 0 || impl_->wake_fd < 0) return Error::New("http: no epoll or eventfd descriptor");
  uint64_t fds = RaiseDescriptorLimit();
  auto listener = TcpListener::Listen(address);
  if (!listener.ok()) return listener.error();
  int fd = (*listener)->fd();
  // Many clients may connect at once; the kernel's own bound applies.
  ::listen(fd, SOMAXCONN);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &kListenTag;
  if (::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return Error::FromErrno(errno, "http: epoll_ctl");
  impl_->max_conns = impl_->limits.max_connections;
  if (impl_->max_conns == 0) {
    impl_->max_conns = fds > 2 * kReservedDescriptors ? fds - kReservedDescriptors : std::max<uint64_t>(fds / 2, 1);
  }
  port_ = (*listener)->Port();
  impl_->listen_fd = fd;
  impl_->listener = std::move(*listener);
  return {};
}

Error HttpServer::Serve() {
  {
    // Shutdown drops the listener under the lock, possibly while this starts.
    std::lock_guard lock(impl_->mu);
    if (!impl_->listener) return Error::New("http: server is not listening");
  }
  return impl_->Loop();
}

void HttpServer::Shutdown() {
  Impl& m = *impl_;
  m.stopping.store(true);
  m.Wake();
  std::unique_lock lock(m.mu);
  for (Conn* c : m.conns) ::shutdown(c->fd, SHUT_RDWR);
  m.changed.wait(lock, [&] { return m.conns.empty() && !m.running; });
  // Nothing more is accepted, not even into the kernel's queue.
  m.listener.reset();
  m.listen_fd = -1;
}

size_t HttpServer::ActiveConnections() { return impl_->Count(); }

}  // namespace kiv::webui
