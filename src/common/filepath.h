// Lexical path handling as Unix tools expect it.
#pragma once

#include <string>
#include <string_view>

namespace kiv::filepath {

// The shortest equivalent path: repeated and trailing separators dropped,
// "." elements removed, ".." eaten with the element before it; "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string Join(std::string_view a, std::string_view b);

// Everything before the last separator, cleaned ("." when there is none).
std::string Dir(std::string_view path);

}  // namespace kiv::filepath
