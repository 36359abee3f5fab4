/*
 * Runs the pairing dialogue for an agent or, with --device, a camera, and hands its error back to
 * the caller instead of ending the process.
 */
#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/flags.h"
#include "common/scope.h"
#include "pairing/pair_flow.h"

namespace kiv::cli {

Error CmdPair(const Args& args) {
  FlagSet fs("pair", FlagErrorHandling::kContinueOnError);
  std::string* state_dir = fs.String("state-dir", DefaultStateDir(), "directory for paired node state");
  bool* device = fs.Bool("device", false, "pair a camera by its device link");
  if (Error e = fs.Parse(args)) {
    // Asking for help counts as success, so the caller gets an empty error.
    if (e.Is(ErrHelp())) return {};
    return e;
  }
  // Positional arguments are refused before any pairing work starts.
  if (fs.NArg() > 0) return Error::New("paste the pairing link at the prompt");

  Scope scope = Scope::Background().WithCancel();
  Error result = *device ? pairing::PairCamera(scope, *state_dir, pairing::Console{})
                         : pairing::PairAgent(scope, *state_dir, pairing::Console{});
  scope.Cancel();
  return result;
}

}  // namespace kiv::cli
