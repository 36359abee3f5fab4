// HTTP/1.1 message bodies: reading one after its head, in either framing
// (Content-Length or chunked), and writing a whole response whose body has
// its own length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/conn.h"
#include "mesh/http1/head.h"

namespace kiv::mesh::http1 {

// Reads the body that follows head: chunked when Transfer-Encoding says so
// (size lines in hex with optional extensions, trailers after the last,
// empty chunk), else Content-Length bytes, or to the end of the stream when
// the length is absent. leftover is what ReadHead read past the head.
// Refuses more than max bytes.
Result<std::string> ReadBody(Conn& conn, const Head& head, std::string leftover, size_t max);

// A whole response after which the server closes the connection:
// Content-Type, Content-Length and "Connection: close", then the body.
std::string ClosingResponse(int status, std::string_view reason, std::string_view content_type,
                            std::string_view body);

}  // namespace kiv::mesh::http1
