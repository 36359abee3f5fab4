#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/usage.h"
#include "child_process.h"

namespace kiv::cli {
namespace {

using test::BinPath;
using test::RunChild;

std::string ReadFixture(const std::string& rel) {
  const char* src = std::getenv("KIV_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/tests/cli/testdata/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The handler behind a command word is still a placeholder in this build.
bool Unfinished(const test::ChildResult& r) {
  return r.err.find("not implemented yet") != std::string::npos;
}

TEST(Usage, TextMatchesFixtureByteForByte) {
  const std::string want = ReadFixture("usage.txt");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(std::string(UsageText()), want);
}

TEST(Dispatch, FixedAnswers) {
  const std::string usage = ReadFixture("usage.txt");
  ASSERT_FALSE(usage.empty());
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{}, usage, "", 1},
      {{"-h"}, usage, "", 0},
      {{"help"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"help", "status", "--bogus"}, usage, "", 0},
      {{"version"}, "kiv-client v0.4.0\n", "", 0},
      {{"--version"}, "kiv-client v0.4.0\n", "", 0},
      {{"version", "extra"}, "kiv-client v0.4.0\n", "", 0},
      {{"-help"}, usage, "Unknown command: -help\n\n", 1},
      {{"HELP"}, usage, "Unknown command: HELP\n\n", 1},
      {{"-v"}, usage, "Unknown command: -v\n\n", 1},
      {{"Status"}, usage, "Unknown command: Status\n\n", 1},
      {{"--status"}, usage, "Unknown command: --status\n\n", 1},
      {{"frames"}, usage, "Unknown command: frames\n\n", 1},
      {{""}, usage, "Unknown command: \n\n", 1},
      {{"status extra"}, usage, "Unknown command: status extra\n\n", 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    test::ChildResult r = RunChild(BinPath("kiv-client"), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// "HH:MM:SS message\n", one line.
bool IsLogLine(const std::string& s) {
  if (s.size() < 10 || s.back() != '\n' || s.find('\n') != s.size() - 1) return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return s[2] == ':' && s[5] == ':' && s[8] == ' ';
}

// The error from pair and cameras ends up as one log line and status 1.
TEST(Dispatch, ReturnedErrorIsLoggedAsFatal) {
  for (const char* word : {"pair", "cameras"}) {
    SCOPED_TRACE(word);
    test::ChildResult r = RunChild(BinPath("kiv-client"), {word, "--no-such-flag"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const size_t last = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    const std::string last_line = last == std::string::npos ? r.err : r.err.substr(last + 1);
    EXPECT_TRUE(IsLogLine(last_line)) << r.err;
    if (Unfinished(r)) continue;
    const std::string msg = "flag provided but not defined: -no-such-flag";
    EXPECT_EQ(r.err.rfind(msg + "\nUsage of " + word + ":\n", 0), 0u) << r.err;
    EXPECT_EQ(last_line.substr(9), msg + "\n");
  }
}

// Commands whose parser ends the program: status 2 on a flag error, 0 on help.
TEST(Dispatch, SelfExitingParsers) {
  struct Case {
    const char* word;
    const char* set;
  } cases[] = {{"status", "status"}, {"stream", "stream"}, {"frame", "frame"},
               {"capture", "frame"}, {"serve", "serve"},   {"discover", "discover"}};
  int checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    test::ChildResult bad = RunChild(BinPath("kiv-client"), {c.word, "--no-such-flag"});
    if (Unfinished(bad)) continue;
    ++checked;
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind(std::string("flag provided but not defined: -no-such-flag\nUsage of ") +
                                c.set + ":\n",
                            0),
              0u)
        << bad.err;
    test::ChildResult help = RunChild(BinPath("kiv-client"), {c.word, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.rfind(std::string("Usage of ") + c.set + ":\n", 0), 0u) << help.err;
    test::ChildResult help2 = RunChild(BinPath("kiv-client"), {c.word, "-help"});
    EXPECT_EQ(help2.status, 0);
    EXPECT_EQ(help2.err, help.err);
  }
  if (checked == 0) GTEST_SKIP() << "no command with its own flag parser in this build yet";
}

}  // namespace
}  // namespace kiv::cli
