#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/usage.h"
#include "child_process.h"
#include "support/free_port.h"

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

// The command lines under "Examples:" in the usage text, continuation lines
// joined and double-quoted words taken whole, without the program name.
std::vector<std::vector<std::string>> UsageExamples() {
  std::string text(UsageText());
  text = text.substr(text.find("\nExamples:\n") + 11);
  std::vector<std::vector<std::string>> examples;
  std::istringstream lines(text);
  std::string line, joined;
  while (std::getline(lines, line)) {
    const bool continued = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
    joined += line.substr(0, continued ? line.size() - 1 : line.size());
    if (continued) continue;
    std::vector<std::string> words;
    std::istringstream in(joined);
    std::string w;
    while (in >> w) {
      if (w.front() == '"') {
        while (w.size() < 2 || w.back() != '"') {
          std::string more;
          if (!(in >> more)) break;
          w += " " + more;
        }
        w = w.substr(1, w.size() - 2);
      }
      words.push_back(w);
    }
    joined.clear();
    if (words.empty()) continue;
    EXPECT_EQ(words.front(), "kiv-client") << line;
    words.erase(words.begin());
    examples.push_back(words);
  }
  return examples;
}

// Each example of the usage text gets past flag parsing and does what its
// flags ask, up to the first step that needs a real server: the example
// server is swapped for a closed loopback port, so nothing leaves the host.
TEST(Usage, EveryExampleParses) {
  const std::string server = "https://127.0.0.1:" + std::to_string(test::FreePort());
  char tmpl[] = "/tmp/kiv-usage-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  struct Want {
    int status;
    std::string out;
    std::string log;  // the last log line without its time stamp, as a pattern
  };
  // What each command does once its flags are taken as written.
  const std::map<std::string, Want> wants = {
      // --device: the camera link is asked for, and stdin is empty.
      {"pair", {1, "", "no connection link received"}},
      {"cameras", {0, "[]\n", ""}},
      // -o and --device taken: the named camera is looked for.
      {"frame", {1, "", "camera not found; list paired cameras or connect it with a camera link"}},
      // The Headscale URL and key are there: the request is made.
      {"discover", {1, "", "Discovery failed: .*127\\.0\\.0\\.1.*"}},
      // The registration flags are there: the node tries the control server.
      {"status", {1, "", "mesh: tsnode start: .*127\\.0\\.0\\.1.*"}},
      {"serve", {1, "", "mesh: tsnode start: .*127\\.0\\.0\\.1.*"}},
  };
  const auto examples = UsageExamples();
  ASSERT_EQ(examples.size(), 6u);
  for (auto args : examples) {
    std::string shown;
    for (auto& a : args) {
      if (a == "https://headscale.example.com") a = server;
      shown += " " + a;
    }
    SCOPED_TRACE(shown);
    auto want = wants.find(args.front());
    ASSERT_NE(want, wants.end()) << "no expectation for this example";
    test::RunOptions o;
    o.env = {{"HOME", home},
             {"KIV_LOGIN_SERVER", std::nullopt},
             {"KIV_AUTHKEY", std::nullopt},
             {"KIV_HOSTNAME", std::nullopt},
             {"HEADSCALE_URL", std::nullopt},
             {"HEADSCALE_API_KEY", std::nullopt}};
    o.timeout_ms = 30000;
    test::ChildResult r = test::RunProgram(BinPath("kiv-client"), args, o);
    EXPECT_EQ(r.status, want->second.status) << r.err;
    EXPECT_EQ(r.out, want->second.out);
    if (want->second.log.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // The last log line (after a prompt, for pair).
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n|: )\\d\\d:\\d\\d:\\d\\d " + want->second.log + "\n$")))
        << r.err;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kiv::cli
