/*
 * Turns the program's first argument into a handler call and the outcome into an exit status. Main
 * scans a constant table from the top and runs the first entry whose word matches exactly, passing
 * on the arguments after it. Failure takes one of two routes: a handler returns an Error, which
 * Main logs as fatal, or it ends the process itself and is wrapped so that it still fits the
 * table.
 */
#include "cli/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/usage.h"
#include "common/log.h"

namespace kiv::cli {

namespace {

// F is a template argument, so each instance is a plain function that fits Handler without
// captured state; getting past the call means F succeeded.
template <void (*F)(const Args&)>
Error EndsOnFailure(const Args& args) {
  F(args);
  return {};
}

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

Error PrintUsage(const Args&) {
  Print(UsageText());
  return {};
}

Error PrintVersion(const Args&) {
  Print(VersionText());
  Print("\n");
  return {};
}

// To add a command: one line here, in the place it should have in the usage.
constexpr Command kCommands[] = {
    {"pair", "", "Join using an Agent pairing link from stdin", CmdPair},
    {"cameras", "", "List paired cameras by name and ID", CmdCameras},
    {"discover", "", "List all online cameras via Headscale API", EndsOnFailure<CmdDiscover>},
    {"status", "<camera-ip>", "Show device status (JSON)", EndsOnFailure<CmdStatus>},
    {"frame", "[--device NAME]", "Trigger capture and save JPEG frame", EndsOnFailure<CmdFrame>},
    {"capture", "[--device NAME]", "Trigger immediate capture and save (alias for frame)", EndsOnFailure<CmdFrame>},
    {"stream", "<camera-ip>", "Receive N frames via TCP and save to directory", EndsOnFailure<CmdStream>},
    {"serve", "[camera-ip]", "Start local Web UI (TCP<->HTTP bridge)", EndsOnFailure<CmdServe>},
    {"-h", "", "", PrintUsage},
    {"help", "", "", PrintUsage},
    {"--help", "", "", PrintUsage},
    {"version", "", "", PrintVersion},
    {"--version", "", "", PrintVersion},
};

// The comparison is strict: a word exactly kCommandWordWidth characters long already fails the
// build.
static_assert(std::ranges::all_of(kCommands,
                                  [](const Command& c) {
                                    return c.word.size() < kCommandWordWidth &&
                                           c.operands.size() < kCommandOperandsWidth;
                                  }),
              "a command's word or operands would break the columns of the usage");

}  // namespace

std::span<const Command> Commands() { return kCommands; }

int Main(int argc, char** argv) {
  // The logger needs no set-up: its time-of-day format is fixed for the
  // whole process (common/log.h).
  if (argc < 2) {
    // Same text as help, but status 1, where help gives 0.
    Print(UsageText());
    return 1;
  }
  const std::string_view word = argv[1];
  // Skips the program name and the word; with argc 2 the range is empty.
  const Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.word != word) continue;
    if (Error e = c.run(args)) log::Fatal(e.message());
    return 0;
  }
  // A string_view need not end in a null character, so the precision bounds the print.
  std::fprintf(stderr, "Unknown command: %.*s\n\n", static_cast<int>(word.size()), word.data());
  std::fflush(stderr);
  Print(UsageText());
  return 1;
}

}  // namespace kiv::cli
