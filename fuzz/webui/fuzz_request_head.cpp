// Request heads and bodies as any client on the network may send them, fed
// to the reader the bridge's HTTP server runs on every connection, in the
// pieces the first byte chooses (as reads from a socket would bring them),
// once with the server's limits and once with small ones so that the limit
// paths are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "webui/http_server.h"
#include "webui/request_reader.h"

namespace {

using kiv::webui::RequestReader;

void Read(std::string_view input, size_t piece, size_t max_head, size_t max_body) {
  std::optional<RequestReader> reader;
  reader.emplace(max_head, max_body);
  std::string in;
  size_t off = 0;
  RequestReader::Step step = RequestReader::Step::kMore;
  // Several requests may follow one another on a connection.
  int requests = 0;
  while (step == RequestReader::Step::kMore && (off < input.size() || !in.empty())) {
    size_t take = std::min(piece, input.size() - off);
    in.append(input.substr(off, take));
    off += take;
    size_t before = in.size();
    step = reader->Feed(&in);
    if (in.size() > before) std::abort();  // the reader only takes bytes
    if (step == RequestReader::Step::kDone) {
      kiv::webui::HttpRequest req = reader->TakeRequest();
      if (req.version != 10 && req.version != 11) std::abort();
      if (req.body.size() > max_body) std::abort();
      if (req.method.empty() || req.target.empty()) std::abort();
      (void)req.Header("host");
      (void)req.QueryValue("camera");
      if (++requests > 4) return;
      reader.emplace(max_head, max_body);
      step = RequestReader::Step::kMore;
      if (in.empty() && off >= input.size()) return;
    } else if (step == RequestReader::Step::kFailed) {
      int s = reader->FailStatus();
      if (s != 400 && s != 413 && s != 431) std::abort();
    } else if (take == 0) {
      return;  // all sent, the request is not whole
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const kiv::webui::HttpLimits limits;
  Read(input, piece, limits.max_head_bytes, limits.max_body_bytes);
  Read(input, input.size() + 1, 200, 16);
  return 0;
}
