/*
 * Writes one HTTP reply to a socket, either whole through Reply or streamed through Write and
 * WriteFlushed. The first streaming call fixes the head: HTTP/1.1 clients get chunks, older ones a
 * body that ends with the connection. The head and small writes gather in pending_ until a larger
 * write, a flush or Finish sends them. The first send error stays in failed_ and stops further
 * streaming, since part of a frame may already have left. Finish must follow the handler: it ends
 * the body and decides whether the connection can be reused.
 */
#include "webui/conn_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "common/equal_fold.h"

namespace kiv::webui {

namespace http = boost::beast::http;

namespace {

// Writes smaller than this wait for Flush, so a part header and a small
// picture leave in one packet.
constexpr size_t kWriteBufferBytes = 4096;

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

std::string_view Reason(int status) {
  auto beast_reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view reason(beast_reason.data(), beast_reason.size());
  // Beast's text for a code it does not know; status 299 then reads "HTTP/1.1 299 status code".
  if (reason == "<unknown-status>") reason = "status code";
  return reason;
}

}  // namespace

// Uses up the caller's iovec array as bytes leave, so the array cannot be sent a second time.
Error SendAll(int fd, iovec* iov, int count, std::chrono::milliseconds stall) {
  while (count > 0) {
    // Skipped here so that sendmsg is not called when only empty pieces remain.
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_DONTWAIT makes even a blocking socket return at once, so all waiting happens in poll,
    // under the stall limit.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(stall.count()));
        // Each wait starts the limit afresh, so a slow client that keeps reading is not cut off.
        // After any other poll result, sendmsg runs again and reports a broken socket itself.
        if (r == 0) return Error::New("write: client stopped reading");
        continue;
      }
      return Error::FromErrno(errno, "write");
    }
    auto left = static_cast<size_t>(n);
    // With pieces of 10 and 20 bytes and 15 sent, the first is dropped and the second resumes 5
    // bytes in, with 15 left.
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

std::string StatusLine(int version, int status) {
  return fmt::format("HTTP/{}.{} {:03d} {}\r\n", version / 10, version % 10, status, Reason(status));
}

std::string PlainReply(int status) {
  std::string body = fmt::format("{} {}", status, Reason(status));
  return StatusLine(11, status) +
         fmt::format(
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: {}\r\n\r\n",
             body.size()) +
         body;
}

void ConnWriter::SetHeader(std::string_view name, std::string_view value) {
  if (started_) return;
  for (auto& h : headers_) {
    if (EqualFoldASCII(h.first, name)) {
      h.second = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void ConnWriter::DelHeader(std::string_view name) {
  if (started_) return;
  std::erase_if(headers_, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

Error ConnWriter::Reply(int status, std::span<const uint8_t> body) {
  if (started_) return Error::New("http: reply already started");
  started_ = true;
  status_ = status;
  std::string head = Head(fmt::format("Content-Length: {}\r\n", body.size()));
  // For HEAD, Content-Length still gives the body's size but no body bytes are sent.
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(body.data()), head_ ? 0 : body.size()}};
  return Send(iov, 2);
}

void ConnWriter::WriteHeader(int status) {
  if (!started_) status_ = status;
}

Error ConnWriter::Write(std::span<const uint8_t> data) {
  if (failed_) return failed_;
  Start();
  if (head_) {
    // The head still goes out for HEAD; the error then marks the writer failed, so Finish gives up
    // the connection.
    if (auto err = Flush()) return err;
    return Fail(Error::New("http: request method or response status code does not allow body"));
  }
  // A chunk of size zero would end the body early.
  if (data.empty()) return {};
  std::string frame_open;
  const char* frame_close = "";
  if (chunked_) {
    // The size is in hexadecimal: 300 bytes give "12c".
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
  Error err = Send(iov, 4);
  pending_.clear();
  return err;
}

Error ConnWriter::WriteFlushed(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  if (failed_) return failed_;
  Start();
  if (head_) {
    if (auto err = Flush()) return err;
    return Fail(Error::New("http: request method or response status code does not allow body"));
  }
  // One chunk holds both pieces: what waits, the chunk size, head, body and
  // the chunk's end leave in one sendmsg.
  char frame_open[24];
  size_t open_len = 0;
  const char* frame_close = "";
  const size_t total = head.size() + body.size();
  if (chunked_ && total > 0) {
    // A size_t needs at most 16 hex digits plus the line end, so 24 bytes hold it untruncated.
    open_len = fmt::format_to_n(frame_open, sizeof frame_open, "{:x}\r\n", total).size;
    frame_close = "\r\n";
  }
  iovec iov[5] = {{pending_.data(), pending_.size()},
                  {frame_open, open_len},
                  {const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(body.data()), body.size()},
                  {const_cast<char*>(frame_close), std::char_traits<char>::length(frame_close)}};
  Error err = Send(iov, 5);
  pending_.clear();
  return err;
}

Error ConnWriter::Flush() {
  if (failed_) return failed_;
  Start();
  if (pending_.empty()) return {};
  iovec iov{pending_.data(), pending_.size()};
  Error err = Send(&iov, 1);
  pending_.clear();
  return err;
}

bool ConnWriter::ClientGone() {
  if (stopping_.load()) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves the byte for the next request's reader; a result of 0 means the client has
    // closed its side.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

bool ConnWriter::Finish() {
  // The handler wrote nothing, so an empty reply goes out with the status set so far.
  if (!started_) {
    if (Reply(status_, std::span<const uint8_t>())) return false;
    return !close_after_;
  }
  if (failed_) return false;
  // The last chunk tells the client the body is complete; a Reply is bounded by its Content-Length
  // instead.
  if (streamed_ && chunked_ && !head_) pending_ += "0\r\n\r\n";
  if (Flush()) return false;
  return !close_after_;
}

void ConnWriter::Start() {
  if (started_) return;
  started_ = true;
  streamed_ = true;
  std::string framing;
  if (version_ >= 11) {
    chunked_ = true;
    framing = "Transfer-Encoding: chunked\r\n";
  } else {
    // Without chunks only closing marks the body's end. This must be set before Head, which reads
    // it.
    close_after_ = true;
  }
  pending_ = Head(framing);
}

std::string ConnWriter::Head(const std::string& framing) {
  std::string out = StatusLine(version_ >= 11 ? 11 : 10, status_);
  for (const auto& [name, value] : headers_) {
    // Drops the handler's own Connection header, which could contradict the close.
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

Error ConnWriter::Fail(Error err) {
  if (err && !failed_) failed_ = err;
  return err;
}

}  // namespace kiv::webui
