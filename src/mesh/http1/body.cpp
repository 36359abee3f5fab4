/*
 * Collects a message body from the bytes left over after the head and then from the connection.
 * ReadBody picks the framing: a chunked Transfer-Encoding goes to ReadChunkedBody and takes
 * precedence over Content-Length, which is then not looked at. The chunked path keeps raw bytes in
 * buf with pos as the read position; ReadLine and Fill extend buf as needed, and decoded data goes
 * to a separate string.
 */
#include "mesh/http1/body.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "mesh/http1/text.h"

namespace kiv::mesh::http1 {
namespace {

// Reads until buf holds at least n bytes from pos on.
Error Fill(Conn& conn, std::string& buf, size_t pos, size_t n) {
  // pos must not be past the end of buf, or the unsigned subtraction wraps.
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
    // The search starts again at pos after each read, so a CR and LF that arrive in separate reads
    // are still found.
    size_t eol = buf.find("\r\n", pos);
    if (eol != std::string::npos) {
      std::string line = buf.substr(pos, eol - pos);
      pos = eol + 2;
      return line;
    }
    if (buf.size() - pos > max_line) return Error::New("malformed chunked body: line too long");
    // Asking for one byte more than is held forces at least one read.
    if (Error e = Fill(conn, buf, pos, buf.size() - pos + 1)) return e;
  }
}

// A body in chunked transfer coding (as reverse proxies send it).
Result<std::string> ReadChunkedBody(Conn& conn, std::string buf, size_t max) {
  constexpr size_t kMaxLine = 4096;
  std::string body;
  size_t pos = 0;
  for (;;) {
    auto line = ReadLine(conn, buf, pos, kMaxLine);
    if (!line) return line.error();
    // Drops any extension: "1a;x=y" leaves "1a", which is 26 in hex.
    std::string_view size_text = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
    size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
      return Error::New("malformed chunked body: bad chunk size");
    }
    if (size == 0) break;
    // Testing size alone first keeps the sum from overflowing on a huge chunk size.
    if (size > max || body.size() + size > max) return Error::New("HTTP body too large");
    // The two extra bytes are the CRLF after the data, checked below.
    if (Error e = Fill(conn, buf, pos, size + 2)) return e;
    body.append(buf, pos, size);
    if (buf.compare(pos + size, 2, "\r\n") != 0) return Error::New("malformed chunked body: chunk not followed by CRLF");
    pos += size + 2;
    // Consumed bytes are erased only once they pass 65536, so small chunks do not each shift the
    // buffer.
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

Result<std::string> ReadBody(Conn& conn, const Head& head, std::string leftover, size_t max) {
  std::string te = head.Get("Transfer-Encoding");
  for (auto& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (te.find("chunked") != std::string::npos) return ReadChunkedBody(conn, std::move(leftover), max);
  std::string body = std::move(leftover);
  std::string cl = head.Get("Content-Length");
  // SIZE_MAX stands for no length given, and the loop then runs to the end of the stream.
  size_t want = SIZE_MAX;
  if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
    if (ec != std::errc() || p != cl.data() + cl.size()) return Error::New("malformed Content-Length");
    if (want > max) return Error::New("HTTP body too large");
  }
  while (body.size() < want) {
    // Matters only without a length, since a given one is already at most max.
    if (body.size() > max) return Error::New("HTTP body too large");
    char chunk[4096];
    auto n = conn.Read(chunk, sizeof chunk);
    if (!n) {
      if (n.error().Is(Eof()) && want == SIZE_MAX) break;
      return n.error();
    }
    body.append(chunk, *n);
  }
  // leftover or the last read may hold more than the body; the excess is dropped.
  if (want != SIZE_MAX && body.size() > want) body.resize(want);
  return body;
}

std::string ClosingResponse(int status, std::string_view reason, std::string_view content_type,
                            std::string_view body) {
  std::string out = FormatResponseHead(status, reason,
                                       {{"Content-Type", std::string(content_type)},
                                        {"Content-Length", std::to_string(body.size())},
                                        {"Connection", "close"}});
  out += body;
  return out;
}

}  // namespace kiv::mesh::http1
