/*
 * Checks path cleaning, joining and parent lookup as pure text work; none of the paths has to
 * exist.
 */
#include "common/filepath.h"

#include <gtest/gtest.h>

namespace kiv::filepath {
namespace {

TEST(FilePath, Clean) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays. Under a root it is dropped: "/../a" gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},           {"./frames", "frames"}, {"frames/", "frames"},
      {"a//b/./c", "a/b/c"}, {"a/../b", "b"},    {"../a", "../a"},       {"a/../..", ".."},
      {"/../a", "/a"},     {"/", "/"},           {"//x//", "/x"},        {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(FilePath, JoinAndDir) {
  EXPECT_EQ(Join("./frames", "frame_00001_5.jpg"), "frames/frame_00001_5.jpg");
  EXPECT_EQ(Join("/tmp/out/", "x.jpg"), "/tmp/out/x.jpg");
  EXPECT_EQ(Join("", "x.jpg"), "x.jpg");
  EXPECT_EQ(Dir("frame.jpg"), ".");
  EXPECT_EQ(Dir("out/sub/frame.jpg"), "out/sub");
  EXPECT_EQ(Dir("/frame.jpg"), "/");
}

}  // namespace
}  // namespace kiv::filepath
