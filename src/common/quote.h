// Quoting of text for messages: a string or a byte as a double- or
// single-quoted literal with escapes, so any input prints as one safe token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// A double-quoted string literal; printable UTF-8 is kept, everything else
// escaped as \a \b \f \n \r \t \v \\ \" \xNN \uNNNN \UNNNNNNNN.
std::string Quote(std::string_view s);

// The text with everything a terminal would act on or hide written as Quote
// writes it: control and format characters, line and paragraph separators,
// code points that are not assigned and bytes that are not UTF-8 become
// \x1b, \r, \u0085, \u2028, \u202e, \xff and so on. Everything else stays
// as it is, with no quotes around it: printable text, spaces, backslashes and
// quotes. The ASCII characters in keep (say "\n\t") stay as they are too.
std::string EscapeControls(std::string_view s, std::string_view keep = {});

// A single-quoted character literal for one byte: 'G', '\x00', '\n', '\''.
std::string QuoteByte(uint8_t b);

}  // namespace kiv
