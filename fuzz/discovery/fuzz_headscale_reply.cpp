// Headscale list replies come from a server the user names; reading one must
// never crash, whatever the body holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kiv::discovery::DecodeListResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) {
    for (const auto& n : r->nodes) (void)n.ip_addresses.size();
    for (const auto& n : r->machines) (void)n.ip_addresses.size();
  }
  return 0;
}
