/*
 * Covers two ways of writing JSON: ReindentJSON lays out existing text afresh, and CompactJSON
 * serialises an nlohmann value onto one line. Both escape the characters <, > and &, and the
 * separators U+2028 and U+2029. The last test feeds the output of one into the other, which ties
 * their escaping together.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(ReindentJSON, Reindents) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"type":"status_response","request_id":7,"ok":true})",
       "{\n  \"type\": \"status_response\",\n  \"request_id\": 7,\n  \"ok\": true\n}"},
      // Nesting, order and duplicates kept, empty containers on one line.
      {R"({"z":{"b":[1,[2,{}],[]],"a":{}},"z":null,"arr":[{"k":false}]})",
       "{\n"
       "  \"z\": {\n"
       "    \"b\": [\n"
       "      1,\n"
       "      [\n"
       "        2,\n"
       "        {}\n"
       "      ],\n"
       "      []\n"
       "    ],\n"
       "    \"a\": {}\n"
       "  },\n"
       "  \"z\": null,\n"
       "  \"arr\": [\n"
       "    {\n"
       "      \"k\": false\n"
       "    }\n"
       "  ]\n"
       "}"},
      // Whitespace everywhere goes, spelling of numbers stays.
      {" \t\r\n{ \"n\" :\n[ 1.50 , -0 , 2E+10 , 1e-7 ,0.0 ] , \"e\" : { } , \"a\" : [ ] }\n\n ",
       "{\n  \"n\": [\n    1.50,\n    -0,\n    2E+10,\n    1e-7,\n    0.0\n  ],\n  \"e\": {},\n"
       "  \"a\": []\n}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"  [ ]  ", "[]"},
      {"\"x\"", "\"x\""},
      {"12", "12"},
      {"null", "null"},
      // Strings: the five escapes, everything else as written.
      {R"({"html":"<b>&amp;</b>"})",
       "{\n  \"html\": \"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"\n}"},
      {"[\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaa\"]",
       "[\n  \"a\\u2028b\\u2029c\xe2\x80\xaa\"\n]"},
      {R"(["\u003c already", "\\<", "\"q\" \/ \b\f\n\r\t \u00E9 \uD83D\uDCF7"])",
       "[\n  \"\\u003c already\",\n  \"\\\\\\u003c\",\n"
       "  \"\\\"q\\\" \\/ \\b\\f\\n\\r\\t \\u00E9 \\uD83D\\uDCF7\"\n]"},
      {"[\"K\xc3\xbc" "che \xf0\x9f\x93\xb7\"]", "[\n  \"K\xc3\xbc" "che \xf0\x9f\x93\xb7\"\n]"},
      {"{\"<k>\":\"{[,:]}\"}", "{\n  \"\\u003ck\\u003e\": \"{[,:]}\"\n}"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = ReindentJSON(c.in);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Bad input gives an empty optional, never partial output. The row with a NUL passes its length of
// 5, since the string would otherwise end at that byte and test an unclosed string instead.
TEST(ReindentJSON, RejectsInvalid) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,2",
      "{\"a\":1",
      "{\"a\":1}}",
      "{\"a\":1} x",
      "{} {}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{a:1}",
      "{1:1}",
      "[1 2]",
      "[}",
      "{]",
      "01",
      "-01",
      "1.",
      ".5",
      "1.e5",
      "1e",
      "1e+",
      "-",
      "+1",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "True",
      "truex",
      "\"abc",
      "\"a\\\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\'\"",
      std::string("\"a\nb\""),
      std::string("\"a\tb\""),
      std::string("\"a\0b\"", 5),
      "'single'",
      "\xef\xbb\xbf{}",  // a byte-order mark is not JSON whitespace
      "[1]\f",
  };
  for (const auto& in : cases) EXPECT_FALSE(ReindentJSON(in).has_value()) << in;
}

TEST(ReindentJSON, DepthLimit) {
  // (Indenting 10000 levels would write some 200 MB, so the accepted case is shallower.)
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  // Even 1000 levels write about 2 MB, because the indent grows by two spaces per level on the way
  // in and shrinks again on the way out.
  EXPECT_TRUE(ReindentJSON(ok).has_value());
  // The brackets are balanced, so only the depth can be the reason for the refusal.
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(ReindentJSON(deep).has_value());
  // Unbalanced deep input fails without running out of stack.
  EXPECT_FALSE(ReindentJSON(std::string(1 << 20, '[')).has_value());
}

TEST(CompactJSON, EscapesLikeGo) {
  nlohmann::ordered_json j;
  j["name"] = "Tom & <Jerry>";
  j["sep"] = "a\xe2\x80\xa8" "b\xe2\x80\xa9";
  j["n"] = 3;
  j["list"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  j["empty"] = nlohmann::ordered_json::object();
  j["ctl"] = std::string("\x01\n\"\\", 4);
  EXPECT_EQ(CompactJSON(j),
            R"({"name":"Tom \u0026 \u003cJerry\u003e","sep":"a\u2028b\u2029","n":3,)"
            R"("list":[true,null,"x"],"empty":{},"ctl":"\u0001\n\"\\"})");
}

TEST(CompactJSON, InvalidUtf8Replaced) {
  // The stray byte becomes U+FFFD, where the library's dump would throw by default. The literal is
  // split because b is a hex digit and would extend the escape.
  nlohmann::ordered_json j = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(CompactJSON(j), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(CompactJSON, OutputReindents) {
  nlohmann::ordered_json j = {{"ip", "100.64.0.1"}, {"tags", {"<cam>"}}};
  // Calling value() throws if the compact text is not accepted as valid JSON.
  EXPECT_EQ(ReindentJSON(CompactJSON(j)).value(),
            "{\n  \"ip\": \"100.64.0.1\",\n  \"tags\": [\n    \"\\u003ccam\\u003e\"\n  ]\n}");
}

}  // namespace
}  // namespace kiv
