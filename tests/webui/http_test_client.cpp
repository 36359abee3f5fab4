/*
 * A small blocking HTTP/1.1 client over a loopback socket, strict enough to notice replies that
 * are cut short or badly framed. Fill is the one place that receives: it appends to buf_, and Take
 * and ReadLine remove bytes from the front, so whatever arrives early stays for the next call. A
 * request is sent first, then ReadHead must run before the body is read, either whole by ReadBody
 * or piecemeal by ReadChunkedBytes, which keeps its place inside a chunk between calls. Waits are
 * bounded by deadlines, and failure shows as an empty result or false.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kiv::webui::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Never returns less than 0, because poll takes a negative timeout as "wait for ever".
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Returns the first match. An absent header and an empty one look the same here; HasHeader tells
// them apart.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// Returns null on failure; otherwise the HttpConn owns the descriptor and closes it when
// destroyed.
std::unique_ptr<HttpConn> HttpConn::Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<HttpConn>(new HttpConn(fd, port));
}

HttpConn::~HttpConn() { ::close(fd_); }

bool HttpConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConn::SendRequest(std::string_view method, std::string_view target, std::string_view body,
                           std::string_view extra_headers) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  // A caller replaces the default by passing its own "Host:", matched with exactly this case.
  // Lines in extra_headers must end in CRLF.
  if (extra_headers.find("Host:") == std::string_view::npos) req += fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  req += extra_headers;
  // A POST without a body still announces a length of 0.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  chunk_left_ = 0;
  body_done_ = false;
  return Send(req);
}

// n is the total wanted in buf_, not an addition, so callers who want anything new pass
// buf_.size() + 1. A timeout returns false with eof_ unset, while a close or a receive error sets
// it.
bool HttpConn::Fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// All or nothing: on failure the bytes received so far stay in buf_.
std::optional<std::string> HttpConn::Take(size_t n, std::chrono::steady_clock::time_point deadline) {
  if (!Fill(n, deadline)) return std::nullopt;
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<std::string> HttpConn::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Searches from the start after each receive, so a CRLF split between two receives is still
    // found.
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!Fill(buf_.size() + 1, deadline)) return std::nullopt;
  }
}

std::optional<Response> HttpConn::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto status_line = ReadLine(deadline);
  // "HTTP/1.1 200" is 12 characters, with the status at positions 9 to 11.
  if (!status_line || status_line->size() < 12 || status_line->rfind("HTTP/1.", 0) != 0) return std::nullopt;
  Response r;
  r.status = std::atoi(status_line->substr(9, 3).c_str());
  for (;;) {
    auto line = ReadLine(deadline);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  chunk_left_ = 0;
  body_done_ = false;
  return r;
}

std::optional<size_t> HttpConn::ReadChunkSize(std::chrono::steady_clock::time_point deadline) {
  auto line = ReadLine(deadline);
  if (!line || line->empty()) return std::nullopt;
  char* end = nullptr;
  // Sizes are hexadecimal, so "1a" means 26. Parsing stops at the first other character, which
  // skips a chunk extension.
  unsigned long size = std::strtoul(line->c_str(), &end, 16);
  if (end == line->c_str()) return std::nullopt;
  return static_cast<size_t>(size);
}

// Reads n body bytes regardless of chunk borders. For n = 5 and chunks of 3 and 4 it takes 3, then
// 2, and leaves chunk_left_ at 2 for the next call. On failure the bytes already taken are lost.
std::optional<std::string> HttpConn::ReadChunkedBytes(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    if (body_done_) return std::nullopt;
    if (chunk_left_ == 0) {
      auto size = ReadChunkSize(deadline);
      if (!size) return std::nullopt;
      if (*size == 0) {
        ReadLine(deadline);  // the empty line after the last chunk
        body_done_ = true;
        return std::nullopt;
      }
      chunk_left_ = *size;
    }
    size_t want = std::min(chunk_left_, n - out.size());
    auto got = Take(want, deadline);
    if (!got) return std::nullopt;
    out += *got;
    chunk_left_ -= want;
    // The CRLF after a chunk is consumed as soon as its data is used up, so the next read begins
    // at a size line.
    if (chunk_left_ == 0) {
      auto crlf = Take(2, deadline);
      if (!crlf || *crlf != "\r\n") return std::nullopt;
    }
  }
  return out;
}

// Reads one picture of a multipart stream. The timeout applies to each read, not to the whole
// part, and why may be null.
std::optional<std::string> HttpConn::ReadPart(std::string* why, std::chrono::milliseconds timeout) {
  auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  static const std::string kPrefix = "\r\n--frameboundary\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  auto prefix = ReadChunkedBytes(kPrefix.size(), timeout);
  if (!prefix) return fail("no part arrived");
  if (*prefix != kPrefix) return fail("part header begins " + *prefix);
  std::string digits;
  for (;;) {
    auto c = ReadChunkedBytes(1, timeout);
    if (!c) return fail("part header cut short");
    if ((*c)[0] == '\r') break;
    if ((*c)[0] < '0' || (*c)[0] > '9') return fail("bad length character");
    digits += *c;
  }
  // The loop above has already taken the '\r', so these 3 bytes finish that line and add the blank
  // one.
  auto rest = ReadChunkedBytes(3, timeout);
  if (!rest || *rest != "\n\r\n") return fail("part header does not end with a blank line");
  size_t len = std::strtoul(digits.c_str(), nullptr, 10);
  // Converting back rejects leading zeros and overflow: "007" parses to 7, which prints as "7" and
  // does not match.
  if (digits.empty() || std::to_string(len) != digits) return fail("bad length " + digits);
  auto jpeg = ReadChunkedBytes(len, timeout);
  if (!jpeg) return fail("picture cut short");
  return jpeg;
}

// Discards what is left of the body. True means that the last chunk came or the peer closed, false
// that time ran out.
bool HttpConn::WaitBodyEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (body_done_) return true;
    auto got = ReadChunkedBytes(1, std::chrono::milliseconds(RemainingMs(deadline)));
    if (!got && (body_done_ || eof_)) return true;
  }
  return body_done_;
}

bool HttpConn::NothingArrivesWithin(std::chrono::milliseconds quiet) {
  if (!buf_.empty()) return false;
  // A close counts as an arrival, so true means both silent and still open.
  return !Fill(1, std::chrono::steady_clock::now() + quiet) && !eof_;
}

bool HttpConn::ReadBody(Response* r, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (EqualFold(r->Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size = ReadChunkSize(deadline);
      if (!size) return false;
      if (*size == 0) {
        auto end = ReadLine(deadline);
        body_done_ = true;
        return end && end->empty();
      }
      auto data = Take(*size, deadline);
      auto crlf = Take(2, deadline);
      if (!data || !crlf || *crlf != "\r\n") return false;
      r->body += *data;
    }
  }
  // body_done_ stays false on this path, so on a quiet connection a later WaitBodyEnd succeeds
  // only once the peer closes.
  if (r->HasHeader("Content-Length")) {
    auto data = Take(std::strtoul(r->Header("Content-Length").c_str(), nullptr, 10), deadline);
    if (!data) return false;
    r->body = *data;
    return true;
  }
  // With neither chunks nor a length, the body runs until the close. Returning eof_ separates that
  // end from a timeout.
  while (Fill(buf_.size() + 1, deadline)) {
  }
  r->body = buf_;
  buf_.clear();
  return eof_;
}

std::optional<Response> HttpConn::RoundTrip(std::string_view method, std::string_view target, std::string_view body,
                                            std::string_view extra_headers) {
  if (!SendRequest(method, target, body, extra_headers)) return std::nullopt;
  auto r = ReadHead();
  if (!r) return std::nullopt;
  // A reply to HEAD may announce a length but carries no body, so reading one would wait for bytes
  // that never come.
  if (method == "HEAD") return r;
  if (!ReadBody(&*r)) return std::nullopt;
  return r;
}

// One request on a connection of its own, which closes on return.
std::optional<Response> Fetch(int port, std::string_view method, std::string_view target, std::string_view body,
                              std::string_view extra_headers) {
  auto conn = HttpConn::Dial(port);
  if (!conn) return std::nullopt;
  return conn->RoundTrip(method, target, body, extra_headers);
}

}  // namespace kiv::webui::testing
