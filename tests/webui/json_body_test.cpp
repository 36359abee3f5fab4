#include "webui/json_body.h"

#include <gtest/gtest.h>

namespace kiv::webui {
namespace {

struct IntCase {
  const char* body;
  bool ok;
  int64_t value;  // when ok; 99 means "left alone"
};

TEST(DecodeIntegerField, ReadsLikeAGoStyleDecoder) {
  const IntCase cases[] = {
      {"{\"fps\":12}", true, 12},
      {"{\"FPS\":12}", true, 12},
      {"{\"Fps\":-3}", true, -3},
      {"{\"fp\\u0073\":4}", true, 4},   // keys are compared after unescaping
      {"{\"fp\xC5\xBF\":6}", true, 6},  // U+017F long s upper-cases to S
      {"{\"fps\":-0}", true, 0},
      {"  {\"fps\" : 7 }  trailing [", true, 7},  // only the first value is read
      {"{\"fps\":7}{\"fps\":8}", true, 7},
      {"{\"fps\":1,\"fps\":2}", true, 2},  // the last of duplicates wins
      {"{\"fps\":1,\"FPS\":3}", true, 3},
      {"{\"fps\":5,\"fps\":null}", true, 5},  // null leaves the field alone
      {"{}", true, 99},
      {"null", true, 99},
      {"{\"other\":\"x\",\"nested\":{\"fps\":\"no\"}}", true, 99},
      {"{\"fps\":9223372036854775807}", true, INT64_MAX},
      {"", false, 0},
      {"   ", false, 0},
      {"{\"fps\":5.5}", false, 0},
      {"{\"fps\":5.0}", false, 0},
      {"{\"fps\":1e1}", false, 0},
      {"{\"fps\":\"5\"}", false, 0},
      {"{\"fps\":true}", false, 0},
      {"{\"fps\":[5]}", false, 0},
      {"{\"fps\":{}}", false, 0},
      {"{\"fps\":9223372036854775808}", false, 0},  // does not fit
      {"{\"fps\":-9223372036854775809}", false, 0},
      {"{\"fps\":05}", false, 0},
      {"{\"fps\":5", false, 0},
      {"{\"fps\":\"x\",\"fps\":5}", false, 0},  // a wrong type anywhere fails the body
      {"{\"fps\":5,}", false, 0},
      {"[]", false, 0},
      {"5", false, 0},
      {"\"fps\"", false, 0},
      {"true", false, 0},
      {"{\"fps\":5, \"x\": tru}", false, 0},  // syntax errors after the field still count
  };
  for (const auto& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(DecodeIntegerField(c.body, "fps", &v), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.body;
    }
  }
}

TEST(DecodeBooleanField, ReadsLikeAGoStyleDecoder) {
  struct {
    const char* body;
    bool ok;
    bool value;
  } cases[] = {
      {"{\"enabled\":true}", true, true},         {"{\"ENABLED\":true}", true, true},
      {"{\"enabled\":false}", true, false},       {"{}", true, false},
      {"{\"enabled\":null}", true, false},        {"{\"enabled\":1}", false, false},
      {"{\"enabled\":\"true\"}", false, false},   {"", false, false},
      {"{\"enabled\":true} garbage", true, true},
  };
  for (const auto& c : cases) {
    bool v = false;
    EXPECT_EQ(DecodeBooleanField(c.body, "enabled", &v), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.body;
    }
  }
}

TEST(KeyMatches, FoldsCaseTheWayTheDecoderDoes) {
  EXPECT_TRUE(KeyMatches("quality", "quality"));
  EXPECT_TRUE(KeyMatches("QuAlItY", "quality"));
  EXPECT_TRUE(KeyMatches("qual\xC4\xB1ty", "quality"));  // U+0131 dotless i upper-cases to I
  EXPECT_FALSE(KeyMatches("qualit", "quality"));
  EXPECT_FALSE(KeyMatches("qualityy", "quality"));
  EXPECT_FALSE(KeyMatches("qu\xC3\xA4lity", "quality"));
  EXPECT_FALSE(KeyMatches("", "fps"));
}

}  // namespace
}  // namespace kiv::webui
