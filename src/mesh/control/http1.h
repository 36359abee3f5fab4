// The small part of HTTP/1.1 the control protocol needs outside Noise: the
// /key fetch, the /ts2021 upgrade, and the lab server's side of both.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/conn.h"

namespace kiv::mesh {

inline constexpr size_t kMaxHttpHead = 64 * 1024;

struct HttpHead {
  // Request: method and target. Response: status and reason.
  std::string method, target;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, compared without case; "" when absent.
  std::string Get(std::string_view name) const;
};

// Reads up to the blank line that ends a head; the bytes read past it are
// returned in leftover.
Result<std::string> ReadHttpHead(Conn& conn, std::string& leftover);
Result<HttpHead> ParseResponseHead(std::string_view text);
Result<HttpHead> ParseRequestHead(std::string_view text);

// Reads a body: chunked when Transfer-Encoding says so, else Content-Length
// bytes, or to the end of the stream when the length is absent; refuses more
// than max bytes.
Result<std::string> ReadHttpBody(Conn& conn, const HttpHead& head, std::string leftover, size_t max);

}  // namespace kiv::mesh
