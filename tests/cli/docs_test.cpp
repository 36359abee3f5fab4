// The manual page and the bash completion against what the built program
// says about itself: every command of the usage text, every flag of the
// usage text and of each command's -h output, and every environment
// variable the usage text names must be documented and completed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "child_process.h"

namespace kiv::cli {
namespace {

using test::BinPath;
using test::RunChild;

std::string ReadSource(const std::string& rel) {
  const char* src = std::getenv("KIV_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// roff writes a minus sign as "\-"; the reader sees "-".
std::string ManText() {
  std::string s = ReadSource("doc/kiv-client.1.in");
  return std::regex_replace(s, std::regex(R"(\\-)"), "-");
}

std::set<std::string> Matches(const std::string& text, const std::regex& re, int group = 0) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[group]);
  return out;
}

// "--name" as a word of its own: not a prefix of a longer flag.
bool HasFlag(const std::string& text, const std::string& flag) {
  return std::regex_search(text, std::regex("(^|[^-a-z])" + flag + "($|[^-a-z])"));
}

struct Documented {
  std::set<std::string> commands;
  std::map<std::string, std::set<std::string>> flags;  // command -> flags of its -h output
  std::set<std::string> usage_flags;
  std::set<std::string> env;
};

Documented FromTheProgram() {
  Documented d;
  auto help = RunChild(BinPath("kiv-client"), {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  const std::string& usage = help.out;
  const auto commands_block = usage.substr(0, usage.find("\nHeadscale API Flags"));
  d.commands = Matches(commands_block, std::regex(R"(\n  ([a-z]+) )"), 1);
  d.usage_flags = Matches(usage, std::regex(R"(--[a-z][a-z-]*)"));
  d.env = Matches(usage, std::regex(R"(\b([A-Z][A-Z_]+) env)"), 1);
  for (const auto& c : d.commands) {
    auto r = RunChild(BinPath("kiv-client"), {c, "-h"});
    // The flag list of each command; pair and cameras print it on standard
    // error as well, through the same parser.
    for (const auto& name : Matches(r.err, std::regex(R"(\n  -([a-z][a-z-]*))"), 1)) {
      d.flags[c].insert(name.size() == 1 ? "-" + name : "--" + name);
    }
    EXPECT_FALSE(d.flags[c].empty()) << c << " -h printed no flags: " << r.err;
  }
  return d;
}

TEST(Docs, TheProgramDescribesItself) {
  Documented d = FromTheProgram();
  EXPECT_EQ(d.commands, (std::set<std::string>{"pair", "cameras", "discover", "status", "frame", "capture", "stream",
                                               "serve"}));
  EXPECT_TRUE(d.usage_flags.count("--login-server"));
  EXPECT_TRUE(d.env.count("KIV_AUTHKEY"));
  EXPECT_TRUE(d.flags["stream"].count("-d"));
  EXPECT_TRUE(d.flags["serve"].count("--discover"));
}

TEST(Docs, ManualPageCoversEveryCommandFlagAndVariable) {
  const std::string man = ManText();
  ASSERT_FALSE(man.empty()) << "doc/kiv-client.1.in not found";
  Documented d = FromTheProgram();
  for (const auto& c : d.commands) {
    EXPECT_TRUE(std::regex_search(man, std::regex("\n\\.B[IR]? " + c + "( |\n)"))) << "command " << c;
  }
  for (const auto& f : d.usage_flags) EXPECT_TRUE(HasFlag(man, f)) << "usage flag " << f;
  for (const auto& [c, flags] : d.flags) {
    for (const auto& f : flags) EXPECT_TRUE(HasFlag(man, f)) << c << " flag " << f;
  }
  const std::string env = man.substr(man.find(".SH ENVIRONMENT"));
  for (const auto& v : d.env) EXPECT_NE(env.find("\n.B " + v + "\n"), std::string::npos) << "variable " << v;
  for (const char* section : {".SH FILES", ".SH \"EXIT STATUS\"", ".SH EXAMPLES"}) {
    EXPECT_NE(man.find(section), std::string::npos) << section;
  }
}

TEST(Docs, BashCompletionOffersEveryCommandAndFlag) {
  const std::string comp = ReadSource("doc/bash-completion/kiv-client");
  ASSERT_FALSE(comp.empty()) << "doc/bash-completion/kiv-client not found";
  Documented d = FromTheProgram();
  const std::string words = comp.substr(comp.find("local commands="));
  for (const auto& c : d.commands) EXPECT_TRUE(HasFlag(words, c)) << "command " << c;
  for (const auto& [c, flags] : d.flags) {
    for (const auto& f : flags) EXPECT_TRUE(HasFlag(comp, f)) << c << " flag " << f;
  }
}

}  // namespace
}  // namespace kiv::cli
