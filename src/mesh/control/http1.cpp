/*
 * Reads and parses HTTP/1.1 messages from a Conn in blocks of up to 4096 bytes, which may run past
 * the part asked for. ReadHttpHead returns the head as text and the surplus in leftover; a parser
 * turns the text into an HttpHead. ReadHttpBody then needs both: the head to learn how the body is
 * framed, and leftover because it may already hold the first body bytes. Nothing is kept between
 * calls, so a caller that drops leftover loses data.
 */
#include "mesh/control/http1.h"

#include <cctype>
#include <charconv>

#include "common/equal_fold.h"

namespace kiv::mesh {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Error ParseHeaders(std::string_view text, HttpHead& head) {
  while (!text.empty()) {
    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error::New("malformed HTTP header line");
    head.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return {};
}

}  // namespace

std::string HttpHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// leftover is input as well as output: bytes from an earlier read are searched before the conn is
// touched. "HTTP/1.1 200 OK\r\n\r\nabc" has its blank line at 15, so the head is the first 19
// bytes and leftover becomes "abc".
Result<std::string> ReadHttpHead(Conn& conn, std::string& leftover) {
  std::string buf = std::move(leftover);
  leftover.clear();
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      leftover = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > kMaxHttpHead) return Error::New("HTTP head too large");
    char chunk[4096];
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n) {
      // A close before the first byte is a plain end of stream; a close inside a head is an error.
      if (n.error().Is(Eof())) return buf.empty() ? Eof() : UnexpectedEof();
      return n.error();
    }
    buf.append(chunk, *n);
  }
}

Result<HttpHead> ParseResponseHead(std::string_view text) {
  HttpHead head;
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // The offsets are fixed: in "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the
  // reason from 12. The reason may be missing, as 12 characters suffice.
  if (line.substr(0, 5) != "HTTP/" || line.size() < 12 || line[8] != ' ') return Error::New("malformed HTTP status line");
  auto code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, head.status);
  if (ec != std::errc() || p != code.data() + 3) return Error::New("malformed HTTP status code");
  head.reason = std::string(Trim(line.substr(12)));
  if (Error err = ParseHeaders(text.substr(eol + 2), head)) return err;
  return head;
}

Result<HttpHead> ParseRequestHead(std::string_view text) {
  HttpHead head;
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // Splits at the first and last space: "GET /key HTTP/1.1" has them at 3 and 8, which leaves
  // "/key". A line with one space makes both equal and is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1, 5) != "HTTP/") {
    return Error::New("malformed HTTP request line");
  }
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (Error err = ParseHeaders(text.substr(eol + 2), head)) return err;
  return head;
}

namespace {

// Reads until buf holds at least n bytes from pos on.
Error Fill(Conn& conn, std::string& buf, size_t pos, size_t n) {
  while (buf.size() - pos < n) {
    char chunk[4096];
    auto r = conn.Read(chunk, sizeof chunk);
    if (!r) return r.error().Is(Eof()) ? UnexpectedEof() : r.error();
    buf.append(chunk, *r);
  }
  return {};
}

// One CRLF-terminated line starting at pos; pos moves past it.
Result<std::string> ReadLine(Conn& conn, std::string& buf, size_t& pos, size_t max_line) {
  for (;;) {
    size_t eol = buf.find("\r\n", pos);
    if (eol != std::string::npos) {
      std::string line = buf.substr(pos, eol - pos);
      pos = eol + 2;
      return line;
    }
    if (buf.size() - pos > max_line) return Error::New("malformed chunked body: line too long");
    // Asks for one byte more than is buffered, which forces a read.
    if (Error e = Fill(conn, buf, pos, buf.size() - pos + 1)) return e;
  }
}

// A body in chunked transfer coding (as reverse proxies send it): size lines
// in hex with optional extensions, the data, and trailers after the last,
// empty chunk.
Result<std::string> ReadChunkedBody(Conn& conn, std::string buf, size_t max) {
  constexpr size_t kMaxLine = 4096;
  std::string body;
  size_t pos = 0;
  for (;;) {
    auto line = ReadLine(conn, buf, pos, kMaxLine);
    if (!line) return line.error();
    // Cuts off any extension: "1a;x=y" leaves "1a", a chunk of 26 bytes.
    std::string_view size_text = Trim(std::string_view(*line).substr(0, line->find(';')));
    size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
      return Error::New("malformed chunked body: bad chunk size");
    }
    if (size == 0) break;
    // Testing size alone first keeps the sum from wrapping around on a huge chunk size.
    if (size > max || body.size() + size > max) return Error::New("HTTP body too large");
    // Waits for the data and its CRLF together. For "4\r\nabcd\r\n" pos is 3 here, the CRLF is
    // checked at 7 and pos ends at 9.
    if (Error e = Fill(conn, buf, pos, size + 2)) return e;
    body.append(buf, pos, size);
    if (buf.compare(pos + size, 2, "\r\n") != 0) return Error::New("malformed chunked body: chunk not followed by CRLF");
    pos += size + 2;
    // Drops consumed bytes only after 64 KiB, so small chunks do not each shift the buffer.
    if (pos > (1u << 16)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  for (;;) {  // trailers, up to the blank line
    auto line = ReadLine(conn, buf, pos, kMaxLine);
    if (!line) return line.error();
    if (line->empty()) return body;
  }
}

}  // namespace

Result<std::string> ReadHttpBody(Conn& conn, const HttpHead& head, std::string leftover, size_t max) {
  std::string te = head.Get("Transfer-Encoding");
  for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (te.find("chunked") != std::string::npos) return ReadChunkedBody(conn, std::move(leftover), max);
  std::string body = std::move(leftover);
  std::string cl = head.Get("Content-Length");
  // SIZE_MAX stands for an absent length: the loop then runs until Eof, and max is enforced before
  // each further read.
  size_t want = SIZE_MAX;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
    if (ec != std::errc() || p != cl.data() + cl.size()) return Error::New("malformed Content-Length");
    if (want > max) return Error::New("HTTP body too large");
  }
  while (body.size() < want) {
    if (body.size() > max) return Error::New("HTTP body too large");
    char chunk[4096];
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n) {
      if (n.error().Is(Eof()) && want == SIZE_MAX) break;
      return n.error();
    }
    body.append(chunk, *n);
  }
  // leftover may hold more than the declared length; the surplus is discarded.
  if (want != SIZE_MAX && body.size() > want) body.resize(want);
  return body;
}

}  // namespace kiv::mesh
