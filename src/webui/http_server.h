// A small HTTP/1.1 server that gives every connection a thread of its own.
// A stream that lasts for hours occupies one thread and nothing else, so any
// number of open streams never holds back other requests. Parsing comes from
// Boost.Beast; replies are written straight to the socket, so large bodies go
// out without being copied and a streamed reply can be flushed part by part.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

  // True once the client has closed its side of the connection or the server
  // is shutting down; looks without waiting.
  virtual bool ClientGone() = 0;
  // Whether anything (status line included) has been sent.
  virtual bool Started() const = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();  // Shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port. An empty host means every interface, IPv6 and IPv4
  // alike where the system allows. Port 0 picks a free port.
  Error Listen(const std::string& host, int64_t port);
  // The port bound by Listen.
  int Port() const { return port_; }
  // Accepts connections, each served on its own thread, until Shutdown or
  // until accepting fails; returns only then.
  Error Serve();
  // Stops accepting, cuts every open connection and waits until each
  // connection's thread has ended. Safe to call more than once.
  void Shutdown();
  // Connections being served right now.
  size_t ActiveConnections();

 private:
  struct Impl;
  void serveConnection(int fd);

  HttpHandler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ and active_
  std::condition_variable idle_;
  std::set<int> conns_;  // sockets of open connections, cut by Shutdown
  size_t active_ = 0;    // connection threads still running
};

}  // namespace kiv::webui
