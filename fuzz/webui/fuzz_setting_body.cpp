// Bodies of the setting routes come from any browser tab or script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.h"
#include "webui/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  int64_t fps = 0;
  bool enabled = false;
  bool int_ok = kiv::webui::DecodeIntegerField(body, "fps", &fps);
  bool bool_ok = kiv::webui::DecodeBooleanField(body, "enabled", &enabled);
  // Whatever the decoder accepts starts with one well-formed JSON value.
  if ((int_ok || bool_ok) && !kiv::json::ParseFirst(body).ok()) std::abort();
  (void)kiv::webui::KeyMatches(body, "quality");
  return 0;
}
