// Checks the status re-indenter against nlohmann's strict parser: whatever
// that parser accepts must be re-indented, the result must mean the same, and
// re-indenting it again must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> out = kiv::ReindentJSON(in);
  // A NUL byte is never valid JSON, but nlohmann stops reading at one.
  const bool nul = in.find('\0') != std::string_view::npos;
  if (nul && out) std::abort();
  // nlohmann also skips a leading byte-order mark, which is not JSON; past
  // 10000 levels the re-indenter refuses on purpose.
  const bool bom = in.substr(0, 3) == "\xEF\xBB\xBF";
  const bool strict_ok =
      !nul && !bom && size < 10000 && nlohmann::json::accept(in.begin(), in.end());
  if (strict_ok && !out) std::abort();
  if (!out) return 0;
  if (kiv::ReindentJSON(*out) != out) std::abort();
  for (char c : *out) {
    if (c == '<' || c == '>' || c == '&') std::abort();
  }
  if (strict_ok) {
    const auto a = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
    const auto b = nlohmann::json::parse(out->begin(), out->end(), nullptr, false);
    if (b.is_discarded() || a != b) std::abort();
  }
  return 0;
}
