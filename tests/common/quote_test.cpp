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

}  // namespace
}  // namespace kiv
