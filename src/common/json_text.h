// JSON text as the program writes it: compact, or re-indented from a camera's
// bytes, with the characters that are unsafe inside HTML ("<", ">", "&") and
// the JavaScript line separators U+2028/U+2029 always escaped.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// One line without spaces. Invalid UTF-8 in strings becomes U+FFFD.
std::string CompactJSON(const nlohmann::ordered_json& value);

// Re-indents a JSON text by two spaces per level, one member or element per
// line, ": " after keys, {} and [] for empty containers. Members keep their
// order (duplicates too), numbers and strings keep their spelling apart from
// the five escapes above. Whitespace around the text is dropped. Gives
// nullopt when the text is not exactly one valid JSON value.
std::optional<std::string> ReindentJSON(std::string_view text);

}  // namespace kiv
