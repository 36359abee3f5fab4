/*
 * Checks three ways of making bytes visible: QuoteByte for one byte, Quote for a string in double
 * quotes, and EscapeControls for text that stays unquoted. Printable characters pass through,
 * while control characters and broken UTF-8 turn into escapes.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Quote, ByteLiterals) {
  struct Case {
    uint8_t b;
    const char* want;
  } cases[] = {
      {'G', "'G'"}, {0x00, "'\\x00'"}, {'\n', "'\\n'"}, {'\'', "'\\''"},  {'\\', "'\\\\'"},
      {0x7f, "'\\x7f'"}, {0x80, "'\\u0080'"}, {0xa0, "'\\u00a0'"}, {0xe9, "'é'"}, {'"', "'\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteByte(c.b), c.want) << int(c.b);
}

TEST(Quote, Strings) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"Living room", "\"Living room\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\there\""},
      {"K\xc3\xbc" "che", "\"K\xc3\xbc" "che\""},
      {std::string("\xff" "x", 2), "\"\\xffx\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x93\xb7", "\"\xf0\x9f\x93\xb7\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Quotes and backslashes stay as they are, so unlike Quote the result cannot be turned back
// reliably.
TEST(EscapeControls, WhatATerminalWouldActOnIsEscaped) {
  using namespace std::literals;
  struct Case {
    std::string in;
    // Control characters to let through: with only a tab listed, the line feed is still escaped.
    std::string keep;
    std::string want;
  } cases[] = {
      {"plain text, \"quotes\" and C:\\path", "", "plain text, \"quotes\" and C:\\path"},
      {"\x1b]0;title\x07\x1b[2J", "", "\\x1b]0;title\\a\\x1b[2J"},
      {"cut\0here"s, "", "cut\\x00here"},
      {"a\rb\bc\fd\ve", "", "a\\rb\\bc\\fd\\ve"},
      {"line\nnext\tcol", "\n\t", "line\nnext\tcol"},
      {"line\nnext\tcol", "\t", "line\\nnext\tcol"},
      {"del\x7f", "", "del\\x7f"},
      {"csi\xc2\x9b" "31m nel\xc2\x85", "", "csi\\u009b31m nel\\u0085"},
      {"rlo\xe2\x80\xae" "txt zwsp\xe2\x80\x8b sep\xe2\x80\xa8", "", "rlo\\u202etxt zwsp\\u200b sep\\u2028"},
      {"bad\xff\xc2 utf8", "", "bad\\xff\\xc2 utf8"},
      {"K\xc3\xbc" "che \xf0\x9f\x93\xb7 no\xc2\xa0" "break", "", "K\xc3\xbc" "che \xf0\x9f\x93\xb7 no\xc2\xa0" "break"},
      {"unassigned\xf4\x8f\xbf\xbf", "", "unassigned\\U0010ffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in, c.keep), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace kiv
