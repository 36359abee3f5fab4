// The entry point: picks the command by its word and hands it the rest of
// the arguments.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/usage.h"
#include "common/error.h"
#include "common/log.h"

namespace kiv::cli {
namespace {

// Every handler in the table has this shape; commands that end the process
// themselves on failure are adapted to it by EndsOnFailure.
using Handler = Error (*)(const Args&);

struct Command {
  std::string_view word;  // compared exactly, case included
  Handler run;
};

template <void (*F)(const Args&)>
Error EndsOnFailure(const Args& args) {
  F(args);
  return {};
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Error PrintUsage(const Args&) {
  Print(UsageText());
  return {};
}

Error PrintVersion(const Args&) {
  Print(VersionText());
  Print("\n");
  return {};
}

constexpr Command kCommands[] = {
    {"pair", cmdPair},
    {"cameras", cmdCameras},
    {"discover", EndsOnFailure<cmdDiscover>},
    {"status", EndsOnFailure<cmdStatus>},
    {"frame", EndsOnFailure<cmdFrame>},
    {"capture", EndsOnFailure<cmdFrame>},
    {"stream", EndsOnFailure<cmdStream>},
    {"serve", EndsOnFailure<cmdServe>},
    {"-h", PrintUsage},
    {"help", PrintUsage},
    {"--help", PrintUsage},
    {"version", PrintVersion},
    {"--version", PrintVersion},
};

int Main(int argc, char** argv) {
  // The logger needs no set-up: its time-of-day format is fixed for the
  // whole process (common/log.h).
  if (argc < 2) {
    Print(UsageText());
    return 1;
  }
  const std::string_view word = argv[1];
  const Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.word != word) continue;
    if (Error e = c.run(args)) log::Fatal(e.message());
    return 0;
  }
  std::fprintf(stderr, "Unknown command: %.*s\n\n", static_cast<int>(word.size()), word.data());
  std::fflush(stderr);
  Print(UsageText());
  return 1;
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char** argv) { return kiv::cli::Main(argc, argv); }
