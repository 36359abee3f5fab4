#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kiv {
namespace {

// A peer's words inside a log line leave it one line and drive no terminal.
TEST(LogLine, ControlCharactersAreEscapedAndTheLineStaysOne) {
  using namespace std::literals;
  struct Case {
    std::string message;
    std::string want;  // after the time stamp
  } cases[] = {
      {"plain", "plain\n"},
      {"ends with its own newline\n", "ends with its own newline\n"},
      {"", "\n"},
      {"status error: E\x1b[31mVIL\0X: bad\x1b]0;pwned\x07"s,
       "status error: E\\x1b[31mVIL\\x00X: bad\\x1b]0;pwned\\a\n"},
      {"first\r\n10:00:00 forged line\n", "first\\r\\n10:00:00 forged line\n"},
      {"tab\tstays, K\xc3\xbc"
       "che too, csi\xc2\x9b not",
       "tab\tstays, K\xc3\xbc"
       "che too, csi\\u009b not\n"},
  };
  std::string sink;
  log::SetSinkForTest(&sink);
  for (const auto& c : cases) {
    sink.clear();
    log::Line(c.message);
    ASSERT_TRUE(std::regex_search(sink, std::regex("^\\d\\d:\\d\\d:\\d\\d "))) << sink;
    EXPECT_EQ(sink.substr(9), c.want);
  }
  log::SetSinkForTest(nullptr);
}

}  // namespace
}  // namespace kiv
