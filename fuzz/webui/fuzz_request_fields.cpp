// Host, Origin and query strings as a hostile page or client may send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webui/http_server.h"
#include "webui/request_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kiv::webui::RequestGuard guard({"bench.example.lan"});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Split the input into a Host header, an Origin header and a query.
  size_t a = in.find('\n');
  size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  std::string host(in.substr(0, a));
  std::string origin = a == std::string_view::npos ? "" : std::string(in.substr(a + 1, b - a - 1));
  std::string query = b == std::string_view::npos ? "" : std::string(in.substr(b + 1));
  kiv::webui::HttpRequest req;
  req.method = size % 2 ? "POST" : "GET";
  req.headers = {{"Host", host}, {"Origin", origin}};
  req.raw_query = query;
  (void)guard.Check(req);
  (void)req.QueryValue("camera");
  std::string decoded;
  (void)kiv::webui::PercentDecode(query, size % 3 == 0, &decoded);
  return 0;
}
