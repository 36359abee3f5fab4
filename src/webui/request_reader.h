// Reads one HTTP/1.1 request from bytes as they arrive, with Beast's parser
// and the server's size limits. The server feeds every connection's bytes
// through it; it never throws, and a request it cannot take comes out as
// the status to answer with.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "webui/http_server.h"

namespace kiv::webui {

class RequestReader {
 public:
  enum class Step {
    kMore,    // the request is not whole yet
    kDone,    // TakeRequest gives it
    kFailed,  // answer FailStatus() and close the connection
  };

  RequestReader(size_t max_head_bytes, size_t max_body_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of *in and removes the bytes it took; what is left
  // belongs to the next request. Once kDone or kFailed, stays there.
  Step Feed(std::string* in);

  // Whether the whole head has been read.
  bool HeadDone() const;
  // True once, right after the head, when the client waits for
  // "100 Continue" before it sends the body.
  bool TakeContinue();
  // After kFailed: 431 for a head past its limit, 413 for a body past its
  // limit, 400 for anything else that is not HTTP.
  int FailStatus() const { return fail_status_; }
  // After kDone: the request, once.
  HttpRequest TakeRequest();
  // After kDone: whether the client may send another request on the
  // connection (HTTP/1.1 without "Connection: close").
  bool KeepAlive() const { return keep_alive_; }

 private:
  Step Fail(int status);

  struct Parser;
  std::unique_ptr<Parser> parser_;
  const size_t max_head_bytes_;
  size_t head_bytes_ = 0;  // of the head, taken by the parser so far
  Step step_ = Step::kMore;
  int fail_status_ = 0;
  bool continue_checked_ = false;
  bool keep_alive_ = false;
  HttpRequest request_;
};

}  // namespace kiv::webui
