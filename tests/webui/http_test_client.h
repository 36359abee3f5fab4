// A raw HTTP/1.1 client for the bridge tests: it shows the bytes as they
// come (chunk framing, missing headers, stream parts) instead of hiding them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::webui::testing {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked when the reply was chunked

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpConn {
 public:
  // Connects to 127.0.0.1:port; nullptr on failure.
  static std::unique_ptr<HttpConn> Dial(int port);
  ~HttpConn();

  bool Send(std::string_view bytes);
  // Sends one request; Host defaults to 127.0.0.1:port.
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extra_headers = {});

  // Reads the status line and headers.
  std::optional<Response> ReadHead(std::chrono::milliseconds timeout = 5s);
  // Reads the rest of a reply whose head was read: by Content-Length, chunks
  // up to the last one, or up to the end of the connection.
  bool ReadBody(Response* r, std::chrono::milliseconds timeout = 5s);
  // Reads exactly n bytes of a chunked body, chunk framing removed.
  std::optional<std::string> ReadChunkedBytes(size_t n, std::chrono::milliseconds timeout = 5s);
  // One MJPEG part of a chunked stream: checks its framing, gives the JPEG.
  // Fails (nullopt) on a framing mismatch, with the reason in *why.
  std::optional<std::string> ReadPart(std::string* why = nullptr, std::chrono::milliseconds timeout = 5s);
  // True when the body ends (last chunk or closed connection) within timeout.
  bool WaitBodyEnd(std::chrono::milliseconds timeout);
  // True when no byte at all arrives within the time given.
  bool NothingArrivesWithin(std::chrono::milliseconds quiet);
  // Whole request, whole reply.
  std::optional<Response> RoundTrip(std::string_view method, std::string_view target, std::string_view body = {},
                                    std::string_view extra_headers = {});

  int port() const { return port_; }

 private:
  HttpConn(int fd, int port) : fd_(fd), port_(port) {}
  // Makes sure at least n bytes are buffered.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> Take(size_t n, std::chrono::steady_clock::time_point deadline);
  std::optional<size_t> ReadChunkSize(std::chrono::steady_clock::time_point deadline);

  int fd_;
  int port_;
  std::string buf_;
  bool eof_ = false;
  size_t chunk_left_ = 0;  // bytes left in the current chunk while streaming
  bool body_done_ = false;
};

// One request on a fresh connection.
std::optional<Response> Fetch(int port, std::string_view method, std::string_view target, std::string_view body = {},
                              std::string_view extra_headers = {});

}  // namespace kiv::webui::testing
