/*
 * Turns text that may hold control characters or broken UTF-8 into text fit for a message. Walk
 * splits the input into code points and stray bytes; AppendEscaped decides how a code point is
 * written, and AppendHexByte writes a stray byte. Quote puts the result in quotes, EscapeControls
 * copies printable text and spaces as they stand, and QuoteByte goes straight to AppendEscaped
 * because it has a single value. No state is kept between calls.
 */
#include "common/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace kiv {

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space; everything else is escaped.
bool IsPrint(UChar32 r) {
  if (r == ' ') return true;
  switch (u_charType(r)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

// Calls on_rune for each code point of s and on_bad for each byte that does
// not begin a valid UTF-8 sequence.
template <typename OnRune, typename OnBad>
void Walk(std::string_view s, OnRune on_rune, OnBad on_bad) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    int32_t start = i;
    UChar32 r;
    // U8_NEXT can step over several bytes of a cut-off sequence before it gives a negative r.
    // Going back to start + 1 reports them one by one: e2 82 at the end of s becomes \xe2 and then
    // \x82.
    U8_NEXT(p, i, len, r);
    if (r < 0) {
      // Not UTF-8: one byte, then go on after it.
      i = start + 1;
      on_bad(p[start]);
      continue;
    }
    on_rune(r, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

void AppendEscaped(std::string& out, UChar32 r, char quote) {
  // Must come before IsPrint: the quote and the backslash are printable and would be copied
  // without their escape.
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, r);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xf]);
    out.push_back(kHex[r & 0xf]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xf]);
  } else {
    out += "\\U";
    // Eight digits from the top: U+E0001 gives \U000e0001.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xf]);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  Walk(
      s, [&](UChar32 r, std::string_view) { AppendEscaped(out, r, '"'); },
      [&](uint8_t b) { AppendHexByte(out, b); });
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s, std::string_view keep) {
  // Skips decoding when each byte is printable ASCII or listed in keep.
  const bool plain = std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= ' ' && c <= '~') || keep.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size());
  Walk(
      s,
      [&](UChar32 r, std::string_view bytes) {
        // Spaces of every width stay: they move the cursor as text does.
        if (IsPrint(r) || u_charType(r) == U_SPACE_SEPARATOR || r == '\\' ||
            (r < 0x80 && keep.find(static_cast<char>(r)) != std::string_view::npos)) {
          out.append(bytes);
        } else {
          AppendEscaped(out, r, '"');  // never a quote or backslash here
        }
      },
      [&](uint8_t b) { AppendHexByte(out, b); });
  return out;
}

std::string QuoteByte(uint8_t b) {
  std::string out = "'";
  AppendEscaped(out, static_cast<UChar32>(b), '\'');
  out.push_back('\'');
  return out;
}

}  // namespace kiv
