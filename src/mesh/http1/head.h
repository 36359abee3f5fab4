// HTTP/1.1 message heads as the mesh and the lab speak them outside their
// own protocols: the control server's /key fetch and /ts2021 upgrade, the
// relay's /derp upgrade, and the servers' side of each. Heads are read off
// a Conn, parsed, and written with their headers in the order given, so the
// bytes on the wire are exactly the caller's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/conn.h"

namespace kiv::mesh::http1 {

inline constexpr size_t kMaxHead = 64 * 1024;

// Header fields in wire order: name, value.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
  // Request: method and target. Response: status and reason.
  std::string method, target;
  int status = 0;
  std::string reason;
  Headers headers;

  // The first value of a header, its name compared without ASCII case; ""
  // when absent.
  std::string Get(std::string_view name) const;
};

// Reads up to and including the blank line that ends a head; stops with an
// error once more than max bytes have come without that line. leftover holds bytes already read on entry (they come
// first) and, on return, the bytes read past the head, which belong to the
// body or to the protocol the connection switched to. The end of the stream
// before any byte is Eof(), inside the head UnexpectedEof().
Result<std::string> ReadHead(Conn& conn, std::string& leftover, size_t max = kMaxHead);

// Parse a head as ReadHead returns it (the final blank line may be left
// off). Header lines need a name before their colon; names and values lose
// the spaces and tabs around them.
Result<Head> ParseResponseHead(std::string_view text);
Result<Head> ParseRequestHead(std::string_view text);

// The first line of a head, without its CRLF: what error messages quote.
std::string_view FirstLine(std::string_view text);

// "GET /derp HTTP/1.1\r\n", the headers, and the blank line.
std::string FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers);
// "HTTP/1.1 101 Switching Protocols\r\n", the headers, and the blank line.
std::string FormatResponseHead(int status, std::string_view reason, const Headers& headers);

}  // namespace kiv::mesh::http1
