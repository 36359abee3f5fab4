// HTTP/2 with prior knowledge over one stream connection (the Noise stream),
// carrying several concurrent requests: register, the long map poll and lite
// updates. A reader thread feeds nghttp2; callers wait on their own stream.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/conn.h"
#include "common/scope.h"

namespace kiv::mesh {

struct H2Core;
struct H2StreamState;

class H2Response {
 public:
  H2Response(std::shared_ptr<H2Core> core, std::shared_ptr<H2StreamState> stream);
  ~H2Response();
  int status() const { return status_; }
  // Body bytes as they arrive: Eof() at the end of the stream, an error when
  // the stream is reset, the connection breaks or the scope ends.
  Result<size_t> Read(const Scope& scope, void* buf, size_t n);
  // The whole body, refusing more than max bytes.
  Result<std::string> ReadAll(const Scope& scope, size_t max);
  // Resets the stream if it is still open.
  void Cancel();

 private:
  std::shared_ptr<H2Core> core_;
  std::shared_ptr<H2StreamState> stream_;
  int status_ = 0;
};

class H2Client {
 public:
  // authority goes into :authority; requests use :scheme https.
  static Result<std::unique_ptr<H2Client>> Start(std::unique_ptr<Conn> conn, std::string authority);
  ~H2Client();

  // Sends the request and waits for the response head within the scope.
  Result<std::unique_ptr<H2Response>> Do(const Scope& scope, const std::string& method, const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string body);
  // Empty while the connection works; else why it broke.
  Error Broken() const;
  void Close();

 private:
  explicit H2Client(std::shared_ptr<H2Core> core) : core_(std::move(core)) {}
  std::shared_ptr<H2Core> core_;
};

}  // namespace kiv::mesh
