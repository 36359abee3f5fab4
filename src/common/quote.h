// Go-style quoting of text for messages: %q of a string and of a byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// A double-quoted string literal; printable UTF-8 is kept, everything else
// escaped as \a \b \f \n \r \t \v \\ \" \xNN \uNNNN \UNNNNNNNN.
std::string Quote(std::string_view s);

// A single-quoted character literal for one byte: 'G', '\x00', '\n', '\''.
std::string QuoteByte(uint8_t b);

}  // namespace kiv
