/*
 * Looks up the paired cameras recorded under the state directory and prints them to stdout as
 * JSON, handing failures back to the caller.
 */
#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/console.h"
#include "common/flags.h"
#include "common/scope.h"
#include "pairing/linked_cameras.h"

namespace kiv::cli {

Error CmdCameras(const Args& args) {
  FlagSet fs("cameras", FlagErrorHandling::kContinueOnError);
  std::string* state_dir = fs.String("state-dir", DefaultStateDir(), "directory for paired camera state");
  if (Error e = fs.Parse(args)) {
    // Parse reports a help request as an error; returning an empty Error instead makes it count as
    // success.
    if (e.Is(ErrHelp())) return {};
    return e;
  }
  auto cameras = pairing::LinkedCameras(Scope::Background(), *state_dir);
  if (!cameras) return cameras.error();
  // The names are the pairing server's text.
  return PrintPeerText(stdout, pairing::CamerasJsonLine(*cameras));
}

}  // namespace kiv::cli
