// The lenient JSON reader behind every reply and file the program reads:
// first-value and whole-text parsing and typed field reads in both key modes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {kiv::json::ParseFirst(text), kiv::json::ParseWhole(text)}) {
    if (!parsed.ok()) continue;
    for (auto match : {kiv::json::KeyMatch::kExact, kiv::json::KeyMatch::kFoldCase}) {
      std::string s;
      bool b = false;
      std::vector<std::string> list;
      std::vector<const kiv::json::Value*> items;
      (void)kiv::json::ReadString(*parsed, "name", match, &s);
      (void)kiv::json::ReadBool(*parsed, "online", match, &b);
      (void)kiv::json::ReadStringArray(*parsed, "ipAddresses", match, &list);
      (void)kiv::json::ReadArray(*parsed, "nodes", match, &items);
      (void)kiv::json::ExpectObject(*parsed);
    }
  }
  return 0;
}
