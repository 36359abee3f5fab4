// Bodies of the setting routes, read the way a decoder fills a record: only
// the first JSON value, keys matched without regard to case, other keys
// ignored, null and missing keys leave the field alone, and a value of the
// wrong type (a fraction or a string for an integer) fails the whole body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::webui {

// Each returns false when the body is not one readable JSON value of the
// right shape; *out keeps its value when the key is missing or null.
bool DecodeIntegerField(std::string_view body, std::string_view key, int64_t* out);
bool DecodeBooleanField(std::string_view body, std::string_view key, bool* out);

// Keys compare the way the decoder does: ASCII letters without case, and
// the two non-ASCII letters whose upper case is ASCII (U+017F long s and
// U+0131 dotless i). Exposed for tests.
bool KeyMatches(std::string_view json_key, std::string_view field);

}  // namespace kiv::webui
