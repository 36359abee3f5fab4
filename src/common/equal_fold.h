// Comparison of UTF-8 texts with letter case ignored by Unicode simple case
// folding, the rule used for names the user types and for JSON keys that are
// matched without regard to case.
#pragma once

#include <string_view>

namespace kiv {

// True when a and b are equal under simple case folding, code point by code
// point. Invalid UTF-8 bytes compare only with the same bytes.
bool EqualFold(std::string_view a, std::string_view b);

// True when a and b are equal with ASCII letters compared without case and
// every other byte as it is: the rule for protocol tokens such as HTTP
// header names.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace kiv
