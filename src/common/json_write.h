// Compact JSON as this program writes it: no white space, and "<", ">", "&",
// U+2028 and U+2029 escaped so the text is safe to embed in HTML and scripts.
#pragma once

#include <string>

#include "common/json_read.h"

namespace kiv::json {

// Invalid UTF-8 in strings is written as U+FFFD. The same text as
// CompactJSON (json_text.h), under the name the JSON readers here use.
std::string WriteCompact(const Value& v);

}  // namespace kiv::json
