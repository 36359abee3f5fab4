/*
 * Pins down what FlagSet prints, returns and exits with, and how ParseGoInt reads integers. The
 * tests register flags, hand an argument list to Parse, and then read the results through the
 * pointers that registration returned. Define and kFlagList are a pair: the first registers the
 * shared flags and the second is the help text expected for them, so a changed name, default or
 * usage text must be changed in both. Captured output goes to a local string, except in the death
 * test, which matches what a child process writes to stderr.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kiv {
namespace {

// Holds the pointers returned by the registration calls in Define. Parsing changes the values
// behind them, so a test keeps the FlagSet in scope for as long as it reads them.
struct Values {
  bool* v;
  bool* ephemeral;
  int64_t* count;
  int64_t* n;
  std::string* d;
  std::string* name;
  std::string* authkey;
};

// Registers the flags in an order that is not alphabetical, so that the sorted list in kFlagList
// also proves the sorting. The default of authkey is a parameter because one test needs a
// recognisable value there to look for in the output.
Values Define(FlagSet& fs, const std::string& authkey_default = "") {
  Values v;
  v.v = fs.Bool("v", false, "verbose output");
  // The line break inside the usage text checks that the continuation line gets the same indent as
  // the first one.
  v.ephemeral = fs.Bool("ephemeral", true, "Register as ephemeral node\n(disappears on disconnect)");
  v.count = fs.Int("count", 10, "Number of frames to save (0 = unlimited)");
  // The word in back quotes replaces the type name in the help, giving "-n number" instead of "-n
  // int", and the quotes are dropped from the text.
  v.n = fs.Int("n", 0, "a `number` of tries");
  v.d = fs.String("d", "./frames", "Output directory for frames");
  v.name = fs.String("name", "", "camera `NAME` to pick");
  v.authkey = fs.String("authkey", authkey_default, "Tailscale pre-auth key (env: KIV_AUTHKEY)");
  // The flag has to be registered before it is marked by name.
  fs.MarkSecret("authkey");
  return v;
}

// Flags are sorted by name. A one-letter bool such as -v has its usage on the same line after a
// tab, while the others continue on an indented line. Defaults of false, 0 and the empty string
// are left out, and string defaults are quoted.
const char kFlagList[] =
    "  -authkey string\n"
    "    \tTailscale pre-auth key (env: KIV_AUTHKEY)\n"
    "  -count int\n"
    "    \tNumber of frames to save (0 = unlimited) (default 10)\n"
    "  -d string\n"
    "    \tOutput directory for frames (default \"./frames\")\n"
    "  -ephemeral\n"
    "    \tRegister as ephemeral node\n"
    "    \t(disappears on disconnect) (default true)\n"
    "  -n number\n"
    "    \ta number of tries\n"
    "  -name NAME\n"
    "    \tcamera NAME to pick\n"
    "  -v\tverbose output\n";

TEST(FlagSet, PrintDefaultsLikeGo) {
  std::string out;
  FlagSet fs("stream", FlagErrorHandling::kContinueOnError);
  Define(fs);
  fs.SetOutput(&out);
  fs.PrintDefaults();
  EXPECT_EQ(out, kFlagList);
}

// A default is printed only when it differs from the zero value of its type, so -3 appears and
// false does not. String defaults are escaped inside their quotes: a real tab comes out as a
// backslash and a t.
TEST(FlagSet, DefaultsQuotedAndZeroValuesOmitted) {
  std::string out;
  FlagSet fs("x", FlagErrorHandling::kContinueOnError);
  fs.String("tab", "a\tb\"c", "t");
  fs.String("empty", "", "e");
  fs.Int("neg", -3, "n");
  fs.Bool("off", false, "o");
  fs.SetOutput(&out);
  fs.PrintDefaults();
  EXPECT_EQ(out,
            "  -empty string\n    \te\n"
            "  -neg int\n    \tn (default -3)\n"
            "  -off\n    \to\n"
            "  -tab string\n    \tt (default \"a\\tb\\\"c\")\n");
}

// The trailing members start with the defaults that Define registers, so a row lists only what its
// arguments change. For example {{"-v"}, "", {}, true} sets v and leaves count at 10. Rows are
// filled by position, so the member order matters.
struct ParseCase {
  std::vector<std::string> args;
  std::string err;  // empty: no error
  // Positional arguments left over after parsing; not compared in rows that expect an error.
  std::vector<std::string> rest;
  bool v = false;
  bool ephemeral = true;
  int64_t count = 10;
  std::string d = "./frames";
};

// One and two leading dashes mean the same, and errors about a flag name show it with one dash:
// "--d" is reported as "-d". Only a syntax error repeats the argument as typed. Integers honour
// base prefixes, so "-count=-010" is octal and gives -8.
TEST(FlagSet, ParseTable) {
  const ParseCase cases[] = {
      {{}, "", {}},
      {{"-v"}, "", {}, true},
      {{"--v"}, "", {}, true},
      {{"-v=false", "--ephemeral=0"}, "", {}, false, false},
      {{"-ephemeral=F", "-v=T"}, "", {}, true, false},
      {{"-ephemeral=FALSE", "-v=TRUE"}, "", {}, true, false},
      {{"-ephemeral=False", "-v=True"}, "", {}, true, false},
      {{"-ephemeral=f", "-v=1"}, "", {}, true, false},
      {{"-v=t"}, "", {}, true},
      // A bool takes no separate value: "false" is the first positional.
      {{"-ephemeral", "false"}, "", {"false"}, false, true},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error", {}},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error", {}},
      {{"-count", "3", "-d=out", "100.64.0.1"}, "", {"100.64.0.1"}, false, true, 3, "out"},
      {{"--count=3", "--d", "out"}, "", {}, false, true, 3, "out"},
      // A non-bool flag takes the next argument even when it looks like a flag.
      {{"-d", "-v"}, "", {}, false, true, 10, "-v"},
      {{"-d", "--"}, "", {}, false, true, 10, "--"},
      {{"-d="}, "", {}, false, true, 10, ""},
      {{"-d=a=b"}, "", {}, false, true, 10, "a=b"},
      // Parsing stops at the first positional argument.
      {{"100.64.0.1", "--count", "3"}, "", {"100.64.0.1", "--count", "3"}},
      {{"-v", "addr", "-v"}, "", {"addr", "-v"}, true},
      {{"-", "-v"}, "", {"-", "-v"}},
      {{"--", "-v"}, "", {"-v"}},
      {{"-v", "--", "--", "x"}, "", {"--", "x"}, true},
      {{""}, "", {""}},
      {{"-count"}, "flag needs an argument: -count", {}},
      {{"--d"}, "flag needs an argument: -d", {}},
      {{"-count", "ten"}, "invalid value \"ten\" for flag -count: parse error", {}},
      {{"-count=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range", {}},
      {{"-count=0x10"}, "", {}, false, true, 16},
      {{"-count=-010"}, "", {}, false, true, -8},
      {{"-count=1_000"}, "", {}, false, true, 1000},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--camera-port=1"}, "flag provided but not defined: -camera-port", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--=x"}, "bad flag syntax: --=x", {}},
      {{"-help"}, "flag: help requested", {}},
      {{"--h"}, "flag: help requested", {}},
      {{"-h=1"}, "flag: help requested", {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep argument borders visible in a failure message: a single empty argument
    // shows as "[]", no arguments as nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    std::string out;
    // A fresh set for each row keeps values parsed in one row from leaking into the next.
    FlagSet fs("stream", FlagErrorHandling::kContinueOnError);
    fs.SetOutput(&out);
    Values v = Define(fs);
    Error err = fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    // Parse itself writes the error and usage to the output. Flag values and leftover arguments
    // are not checked after a failure.
    if (!c.err.empty()) {
      // The error line (none for help), then the usage block.
      std::string want = err.Is(ErrHelp()) ? "" : c.err + "\n";
      want += "Usage of stream:\n" + std::string(kFlagList);
      EXPECT_EQ(out, want);
      continue;
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(fs.NArg(), c.rest.size());
    EXPECT_EQ(*v.v, c.v);
    EXPECT_EQ(*v.ephemeral, c.ephemeral);
    EXPECT_EQ(*v.count, c.count);
    EXPECT_EQ(*v.d, c.d);
  }
}

// Without a flag named h, "-h" yields the ErrHelp sentinel and the usage header, here with no flag
// lines after it. Once h is defined it is parsed like other bools.
TEST(FlagSet, HelpIsSentinelAndDefinedHelpFlagWins) {
  std::string out;
  FlagSet fs("pair", FlagErrorHandling::kContinueOnError);
  fs.SetOutput(&out);
  Error err = fs.Parse({"-h"});
  EXPECT_TRUE(err.Is(ErrHelp()));
  EXPECT_EQ(out, "Usage of pair:\n");

  FlagSet own("own", FlagErrorHandling::kContinueOnError);
  bool* h = own.Bool("h", false, "host mode");
  // An Error converts to true when it holds a failure, so false means that parsing succeeded.
  EXPECT_FALSE(own.Parse({"-h", "rest"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(own.Arg(0), "rest");
  // An index past the last positional argument gives an empty string instead of failing.
  EXPECT_EQ(own.Arg(1), "");
}

TEST(FlagSet, LaterValueWins) {
  FlagSet fs("x", FlagErrorHandling::kContinueOnError);
  int64_t* port = fs.Int("camera-port", 8080, "Camera TCP port");
  EXPECT_FALSE(fs.Parse({"--camera-port", "1", "-camera-port=2"}));
  EXPECT_EQ(*port, 2);
}

// Each argument list makes Parse print the usage block by another route: help, unknown flag, bad
// value, missing value. The secret default must stay out of all four, yet still be readable
// through the pointer.
TEST(FlagSet, SecretDefaultNeverPrinted) {
  ::setenv("KIV_FLAGS_TEST_KEY", "tskey-auth-s3cr3t", 1);
  // Copied into a string because later changes to the environment may invalidate the pointer from
  // getenv.
  const std::string from_env = std::getenv("KIV_FLAGS_TEST_KEY");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"-nope"}, {"-count=x"}, {"-count"}}) {
    std::string out;
    FlagSet fs("status", FlagErrorHandling::kContinueOnError);
    fs.SetOutput(&out);
    Values v = Define(fs, from_env);
    EXPECT_TRUE(fs.Parse(args));
    EXPECT_EQ(*v.authkey, from_env);
    // Looks for a fragment of the value, so a partly printed secret is caught too.
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_NE(out.find("  -authkey string\n    \tTailscale pre-auth key (env: KIV_AUTHKEY)\n"),
              std::string::npos)
        << out;
  }
  ::unsetenv("KIV_FLAGS_TEST_KEY");
}

// The threadsafe style starts the test binary afresh for each death test. The patterns are matched
// against the child's stderr.
TEST(FlagSetDeathTest, ExitOnErrorStatuses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("status", FlagErrorHandling::kExitOnError);
    fs.Int("camera-port", 8080, "Camera TCP port");
    fs.Parse(args);
    // Reached only if Parse returns, so status 7 marks success and cannot be confused with 0 for
    // help or 2 for a bad command line.
    std::exit(7);  // parsed fine
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0),
              "^Usage of status:\n  -camera-port int\n    \tCamera TCP port \\(default 8080\\)\n$");
  EXPECT_EXIT(run({"--help"}), testing::ExitedWithCode(0), "^Usage of status:\n");
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of status:\n");
  EXPECT_EXIT(run({"-camera-port", "x"}), testing::ExitedWithCode(2),
              "invalid value \"x\" for flag -camera-port: parse error");
  EXPECT_EXIT(run({"100.64.0.1", "-bogus"}), testing::ExitedWithCode(7), "^$");
}

// Underscores may stand between digits or right after a base prefix, but not doubled, leading or
// trailing. A syntax error stores 0, while an overflow stores the nearest limit:
// 9223372036854775808 is one too large and gives INT64_MAX together with the error.
TEST(ParseGoInt, LikeStrconv) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", INT64_MAX, "value out of range"},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-9223372036854775809", INT64_MIN, "value out of range"},
      {"18446744073709551616", INT64_MAX, "value out of range"},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"0X1F", 31, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0x_1f", 31, ""},
      {"1_000", 1000, ""},
      {"0_7", 7, ""},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"--1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"12a", 0, "parse error"},
  };
  for (const auto& c : cases) {
    // No row expects -1, so a call that leaves the output unwritten is noticed.
    int64_t got = -1;
    Error err = ParseGoInt(c.in, got);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace kiv
