#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {
namespace {

// Placeholder until the dispatcher and usage text land.
int Main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string word = argv[1];
  Args args(argv + 2, argv + argc);
  if (word == "pair") {
    if (Error e = cmdPair(args)) log::Fatal(e.message());
    return 0;
  }
  if (word == "cameras") {
    if (Error e = cmdCameras(args)) log::Fatal(e.message());
    return 0;
  }
  if (word == "discover") { cmdDiscover(args); return 0; }
  if (word == "status") { cmdStatus(args); return 0; }
  if (word == "frame" || word == "capture") { cmdFrame(args); return 0; }
  if (word == "stream") { cmdStream(args); return 0; }
  if (word == "serve") { cmdServe(args); return 0; }
  std::fprintf(stderr, "Unknown command: %s\n\n", word.c_str());
  return 1;
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char** argv) { return kiv::cli::Main(argc, argv); }
