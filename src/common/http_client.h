// A small HTTP(S) client on libcurl for talking to outside services (the
// pairing server, the Headscale API). Every exchange has a total time limit
// that covers the body, redirects are handed back as answers and never
// followed, a cancellation scope stops an exchange at once, and only a capped
// number of body bytes is read. Proxy settings from the environment are
// ignored: these services are reached directly. Certificates are checked
// against the system trust store; SSL_CERT_FILE and SSL_CERT_DIR replace the
// default CA file and directory the way OpenSSL's own defaults do.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/scope.h"
#include "common/url.h"

namespace kiv::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "POST"
  std::string url;     // absolute http:// or https:// URL without a fragment
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string body;             // at most the requested number of bytes
  bool body_truncated = false;  // more body followed and was not read

  // First header with this name, letter case ignored; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// Builds a request, checking that the URL can be used; the error names what
// is wrong with the URL without repeating it.
Result<Request> NewRequest(std::string method, std::string_view url, std::string body = {});

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Sends the request and reads at most max_body bytes of the answer's body.
  // An error means no answer arrived (resolution, connection, TLS, time
  // limit, cancellation); the scope's own error is the cause when it ended
  // the exchange. Every status, redirects included, is an answer.
  Result<Response> Do(const Scope& scope, const Request& req, size_t max_body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Sentinel cause of an exchange that ran out of the client's own time limit.
const Error& ErrTimeout();  // "Client.Timeout exceeded"

}  // namespace kiv::http
