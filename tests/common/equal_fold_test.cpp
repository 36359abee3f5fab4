// The two case-blind comparisons: Unicode folding for names people type and
// JSON keys, ASCII only for protocol tokens.
#include "common/equal_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv {
namespace {

// One pair of strings with the answer expected from each rule. The views point at string literals,
// so they stay valid for as long as the parameters are kept.
struct FoldCase {
  const char* name;
  std::string_view a, b;
  bool unicode, ascii;
};

class EqualFoldTable : public ::testing::TestWithParam<FoldCase> {};

TEST_P(EqualFoldTable, EachRuleAnswersItsOwnWay) {
  const auto& c = GetParam();
  EXPECT_EQ(EqualFold(c.a, c.b), c.unicode);
  EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.ascii);
  // Both rules are symmetric.
  EXPECT_EQ(EqualFold(c.b, c.a), c.unicode);
  EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.ascii);
}

// In the "UnicodeLetters" case the bytes C3 84 and C3 A4 are the two cases of one letter, which
// the ASCII rule sees as different bytes. The Kelvin sign takes three bytes and matches a one-byte
// "k", so Unicode folding can't reject on length. The case names become part of the test names and
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualFoldTable,
    ::testing::Values(FoldCase{"SameBytes", "Upgrade", "Upgrade", true, true},
                      FoldCase{"AsciiCase", "Content-Length", "content-LENGTH", true, true},
                      FoldCase{"Empty", "", "", true, true},
                      FoldCase{"DifferentLength", "Host", "Hosts", false, false},
                      FoldCase{"NonLetterBytesStayApart", "a-b", "a_b", false, false},
                      FoldCase{"UnicodeLetters", "K\xC3\x84MERA", "k\xC3\xA4mera", true, false},
                      FoldCase{"KelvinSignFoldsToK", "\xE2\x84\xAA", "k", true, false},
                      FoldCase{"InvalidByteMatchesOnlyItself", "a\xFF", "a\xFF", true, true},
                      FoldCase{"InvalidBytesDiffer", "a\xFF", "a\xFE", false, false}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv
