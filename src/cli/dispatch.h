// The command table: every word the program answers to as its first
// argument, the handler behind it, and how the usage lists it.
#pragma once

#include <span>
#include <string_view>

#include "cli/commands.h"
#include "common/error.h"

namespace kiv::cli {

// Every handler has this shape; commands that end the process themselves on
// failure are adapted to it.
using Handler = Error (*)(const Args&);

struct Command {
  std::string_view word;      // compared exactly, case included
  std::string_view operands;  // shown after the word in the usage's command list
  std::string_view summary;   // the command's line there; empty: not listed
  Handler run;
};

// The table, in the order the usage lists the commands.
std::span<const Command> Commands();

// Runs the command named by argv[1] with the rest of the arguments; without
// a word, or with an unknown one, prints the usage. The process's exit status.
int Main(int argc, char** argv);

}  // namespace kiv::cli
