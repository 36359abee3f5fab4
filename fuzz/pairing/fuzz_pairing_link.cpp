// Pairing links come from the clipboard: any bytes must be checked without
// a crash, and an accepted link must give well-formed request URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url.h"
#include "pairing/pairing_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = kiv::pairing::ParsePairingLink(text);
  if (!link.ok()) {
    const std::string& m = link.error().message();
    if (m != "invalid HTTPS pairing link" && m != "invalid pairing token") std::abort();
    return 0;
  }
  if (!kiv::pairing::ValidPairingToken(link->token)) std::abort();
  for (const auto& [url, path] : {std::pair{link->redeem_url, std::string_view("/api/pairings/redeem")},
                                  std::pair{link->camera_details_url, std::string_view("/api/cameras/resolve")}}) {
    auto u = kiv::ParseUrl(url);
    if (!u.ok() || u->scheme != "https" || u->path != path || u->has_query || u->has_fragment || u->has_userinfo ||
        u->Hostname().empty()) {
      std::abort();
    }
  }
  return 0;
}
