#include "webui/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// GCC's sanitizer builds see a boost::optional inside Beast's parser as
// possibly uninitialised after inlining; it is not, and the warning would
// stop the build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/tcp.h"

namespace kiv::webui {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Bodies of the setting routes are a few bytes; anything near this is not a
// browser talking to the bridge.
constexpr size_t kMaxBodyBytes = 1 << 20;
// Browsers send every cookie of "localhost" along, which can be a lot.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// Writes smaller than this wait for Flush, so a part header and a small
// picture leave in one packet.
constexpr size_t kWriteBufferBytes = 4096;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A blocking socket as Beast's synchronous read stream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLIN, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

// Writes every byte of the iovecs; never raises SIGPIPE.
Error SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Error::FromErrno(errno, "write");
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

Error SendString(int fd, const std::string& s) {
  iovec iov{const_cast<char*>(s.data()), s.size()};
  return SendAll(fd, &iov, 1);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

std::string StatusLine(int version, int status) {
  auto beast_reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view reason(beast_reason.data(), beast_reason.size());
  if (reason == "<unknown-status>") reason = "status code";
  return fmt::format("HTTP/{}.{} {:03d} {}\r\n", version / 10, version % 10, status, reason);
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(int fd, int version, bool head, bool close_requested, const std::atomic<bool>& stopping)
      : fd_(fd), version_(version), head_(head), close_after_(close_requested), stopping_(stopping) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (started_) return;
    for (auto& h : headers_) {
      if (EqualFoldASCII(h.first, name)) {
        h.second = std::string(value);
        return;
      }
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }

  void DelHeader(std::string_view name) override {
    if (started_) return;
    std::erase_if(headers_, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  }

  Error Reply(int status, std::span<const uint8_t> body) override {
    if (started_) return Error::New("http: reply already started");
    started_ = true;
    status_ = status;
    std::string head = Head(fmt::format("Content-Length: {}\r\n", body.size()));
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(body.data()), head_ ? 0 : body.size()}};
    return Fail(SendAll(fd_, iov, 2));
  }

  void WriteHeader(int status) override {
    if (!started_) status_ = status;
  }

  Error Write(std::span<const uint8_t> data) override {
    if (failed_) return failed_;
    Start();
    if (head_) {
      if (auto err = Flush()) return err;
      return Fail(Error::New("http: request method or response status code does not allow body"));
    }
    if (data.empty()) return {};
    std::string frame_open;
    const char* frame_close = "";
    if (chunked_) {
      frame_open = fmt::format("{:x}\r\n", data.size());
      frame_close = "\r\n";
    }
    size_t closing = std::char_traits<char>::length(frame_close);
    if (pending_.size() + frame_open.size() + data.size() + closing <= kWriteBufferBytes) {
      pending_ += frame_open;
      pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
      pending_ += frame_close;
      return {};
    }
    iovec iov[4] = {{pending_.data(), pending_.size()},
                    {frame_open.data(), frame_open.size()},
                    {const_cast<uint8_t*>(data.data()), data.size()},
                    {const_cast<char*>(frame_close), closing}};
    Error err = SendAll(fd_, iov, 4);
    pending_.clear();
    return Fail(err);
  }

  Error Flush() override {
    if (failed_) return failed_;
    Start();
    if (pending_.empty()) return {};
    Error err = SendString(fd_, pending_);
    pending_.clear();
    return Fail(err);
  }

  bool ClientGone() override {
    if (stopping_.load()) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
  }

  bool Started() const override { return started_; }

  // Completes the reply after the handler returns. False when the
  // connection cannot carry another request.
  bool Finish() {
    if (!started_) {
      if (Reply(status_, std::span<const uint8_t>())) return false;
      return !close_after_;
    }
    if (failed_) return false;
    if (streamed_ && chunked_ && !head_) pending_ += "0\r\n\r\n";
    if (Flush()) return false;
    return !close_after_;
  }

 private:
  void Start() {
    if (started_) return;
    started_ = true;
    streamed_ = true;
    std::string framing;
    if (version_ >= 11) {
      chunked_ = true;
      framing = "Transfer-Encoding: chunked\r\n";
    } else {
      close_after_ = true;
    }
    pending_ = Head(framing);
  }

  std::string Head(const std::string& framing) {
    std::string out = StatusLine(version_ >= 11 ? 11 : 10, status_);
    for (const auto& [name, value] : headers_) {
      if (close_after_ && EqualFoldASCII(name, "Connection")) continue;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "Date: " + HttpDate() + "\r\n";
    out += framing;
    if (close_after_ && version_ >= 11) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  Error Fail(Error err) {
    if (err && !failed_) failed_ = err;
    return err;
  }

  const int fd_;
  const int version_;
  const bool head_;
  bool close_after_;
  const std::atomic<bool>& stopping_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 200;
  bool started_ = false;
  bool streamed_ = false;
  bool chunked_ = false;
  std::string pending_;
  Error failed_;
};

// A reply the server makes itself when a request cannot be read. The
// client may still be sending; closing on unread bytes would reset the
// connection and could destroy the reply before the client reads it, so
// the rest is read and dropped for a moment first.
void SendPlainAndClose(int fd, int status, std::string_view text) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  if (!text.empty()) body = std::string(text);
  std::string reply = StatusLine(11, status) +
                      fmt::format(
                          "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: {}\r\n\r\n",
                          body.size()) +
                      body;
  if (SendString(fd, reply)) return;
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
}

// Splits the request target into the decoded path and the raw query.
bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  raw_query->assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  return PercentDecode(raw_path, false, path);
}

}  // namespace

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

struct HttpServer::Impl {
  std::unique_ptr<TcpListener> listener;
};

HttpServer::HttpServer(HttpHandler handler) : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Shutdown(); }

Error HttpServer::Listen(const std::string& host, int64_t port) {
  std::string address = JoinHostPort(host, static_cast<int>(port));
  if (port < 0 || port > 65535) {
    return Error::New(fmt::format("listen tcp {}:{}: invalid port", host, port));
  }
  auto listener = TcpListener::Listen(address);
  if (!listener.ok()) return listener.error();
  port_ = (*listener)->Port();
  impl_->listener = std::move(*listener);
  return {};
}

Error HttpServer::Serve() {
  if (!impl_->listener) return Error::New("http: server is not listening");
  const Scope scope = Scope::Background();
  for (;;) {
    if (stopping_.load()) return Error::New("http: Server closed");
    auto conn = impl_->listener->Accept(scope);
    if (stopping_.load()) return Error::New("http: Server closed");
    if (!conn.ok()) {
      Error err = conn.error();
      if (err.Is(std::errc::too_many_files_open) || err.Is(std::errc::too_many_files_open_in_system) ||
          err.Is(std::errc::no_buffer_space) || err.Is(std::errc::not_enough_memory)) {
        // Out of descriptors for now: wait a little instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return err;
    }
    std::shared_ptr<TcpConn> owned = std::move(*conn);
    int fd = owned->fd();
    {
      std::lock_guard lock(mu_);
      if (stopping_.load()) continue;
      conns_.insert(fd);
      ++active_;
    }
    try {
      std::thread([this, owned] { serveConnection(owned->fd()); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      conns_.erase(fd);
      --active_;
      idle_.notify_all();
    }
  }
}

void HttpServer::Shutdown() {
  stopping_.store(true);
  if (impl_->listener) impl_->listener->Close();
  std::unique_lock lock(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [&] { return active_ == 0; });
}

size_t HttpServer::ActiveConnections() {
  std::lock_guard lock(mu_);
  return active_;
}

void HttpServer::serveConnection(int fd) {
  FdStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        SendPlainAndClose(fd, 431, "");
      } else if (ec == http::error::body_limit) {
        SendPlainAndClose(fd, 413, "");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof && buffer.size() > 0) {
        SendPlainAndClose(fd, 400, "");
      }
      break;
    }
    if (EqualFoldASCII(std::string(parser.get()[http::field::expect]), "100-continue") &&
        parser.get().version() >= 11) {
      if (SendString(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) {
      SendPlainAndClose(fd, ec == http::error::body_limit ? 413 : 400, "");
      break;
    }
    const auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() >= 11 ? 11 : 10;
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    if (!SplitTarget(req.target, &req.path, &req.raw_query)) {
      SendPlainAndClose(fd, 400, "");
      break;
    }
    ConnWriter writer(fd, req.version, req.method == "HEAD", req.version < 11 || !msg.keep_alive(), stopping_);
    handler_(req, writer);
    if (!writer.Finish() || stopping_.load()) break;
  }
  {
    // Out of the set before the number can be reused by the next accept.
    std::lock_guard lock(mu_);
    conns_.erase(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  --active_;
  idle_.notify_all();
}

}  // namespace kiv::webui
