// A small HTTP/1.1 server. One thread watches every connection while it
// waits for a request, so idle and half-sent requests hold no thread and
// only the bytes they sent; each request, once read whole, runs its handler
// on a worker thread of its own, so a stream that lasts for hours never holds
// back other requests. Parsing comes from Boost.Beast; replies are written
// straight to the socket, so large bodies go out without being copied and a
// streamed reply can be flushed part by part.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kiv::webui {

// One request, read whole (the body is small: the bridge takes at most 1 MiB).
struct HttpRequest {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // percent-decoded path of target
  std::string raw_query;  // after "?", undecoded
  int version = 11;       // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names match without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// Splits a query string the way browsers and most servers read it: pairs
// separated by "&", "+" for a space, percent escapes; a pair with a bad
// escape or a ";" is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Undoes percent escapes; "+" becomes a space only when plus_is_space.
// False on a malformed escape.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out);

// The reply to one request. Either Reply sends a whole reply with its
// Content-Length, or WriteHeader/Write/Flush stream one: the status line and
// headers go out with the first flushed bytes, and the body is chunked
// (HTTP/1.1) or ends with the connection (HTTP/1.0).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets a header of the reply (replacing one of the same name); only before
  // anything has been sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;

  // A whole reply: status, the headers set, Content-Length and the body.
  virtual Error Reply(int status, std::span<const uint8_t> body) = 0;
  Error Reply(int status, std::string_view body) {
    return Reply(status, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }

  // Streaming: the status of the reply (200 unless set before the first Write).
  virtual void WriteHeader(int status) = 0;
  // Small writes wait in a buffer until Flush or a large write; large writes
  // go to the socket at once, without a copy. A failed write ends the reply.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  Error Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  virtual Error Flush() = 0;
  // Writes head and then body and flushes both, as Write(head), Write(body),
  // Flush() would; a writer that can gathers everything waiting and both
  // pieces into one write to the socket, copying neither.
  virtual Error WriteFlushed(std::span<const uint8_t> head, std::span<const uint8_t> body) {
    if (Error err = Write(head)) return err;
    if (Error err = Write(body)) return err;
    return Flush();
  }
  Error WriteFlushed(std::string_view head, std::span<const uint8_t> body) {
    return WriteFlushed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()), body);
  }

  // True once the client has closed its side of the connection or the server
  // is shutting down; looks without waiting.
  virtual bool ClientGone() = 0;
  // Whether anything (status line included) has been sent.
  virtual bool Started() const = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

// What one client may take of the server: the size of a request and how
// long each part of a conversation may last. A handler that is writing its
// reply (a stream) has no time limit as long as the client reads.
struct HttpLimits {
  // Request line and header fields together. Browsers send every cookie of
  // the host along; 64 KiB holds far more than sites set in practice.
  size_t max_head_bytes = 64 << 10;
  // Bodies of the setting routes are a few bytes.
  size_t max_body_bytes = 1 << 20;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // A connection with no request under way, new or kept alive, is closed
  // after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A write of the reply that makes no progress for this long fails: the
  // client has stopped reading.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Open connections at most; 0 takes the descriptor limit less a reserve
  // for the rest of the program. Past it, accepting pauses.
  size_t max_connections = 0;

  // The defaults, with the times replaced by KIV_TEST_HTTP_HEAD_TIMEOUT_MS,
  // KIV_TEST_HTTP_BODY_TIMEOUT_MS and KIV_TEST_HTTP_IDLE_TIMEOUT_MS
  // (milliseconds) when set: tests of the real program use them so as not
  // to wait the real bounds.
  static HttpLimits Defaults();
};

// Raises this process's soft limit of open descriptors to its hard limit,
// as servers do: every connection takes one. Gives the soft limit now in
// force.
uint64_t RaiseDescriptorLimit();

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpLimits limits = HttpLimits::Defaults());
  ~HttpServer();  // Shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port. An empty host means every interface, IPv6 and IPv4
  // alike where the system allows. Port 0 picks a free port. Raises the
  // descriptor limit (RaiseDescriptorLimit).
  Error Listen(const std::string& host, int64_t port);
  // The port bound by Listen.
  int Port() const { return port_; }
  // Accepts and serves connections on the calling thread until Shutdown or
  // until accepting fails for good; returns only then, closing the
  // connections that wait for a request (handlers under way finish theirs).
  // Running out of descriptors only pauses accepting.
  Error Serve();
  // Stops accepting, cuts every open connection and waits until each has
  // ended and Serve has returned. Safe to call more than once.
  void Shutdown();
  // Connections open right now, idle or in a handler.
  size_t ActiveConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kiv::webui
