#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/console.h"
#include "common/flags.h"
#include "common/scope.h"
#include "pairing/linked_cameras.h"

namespace kiv::cli {

Error cmdCameras(const Args& args) {
  FlagSet fs("cameras", FlagErrorHandling::ContinueOnError);
  std::string* stateDir = fs.String("state-dir", defaultStateDir(), "directory for paired camera state");
  if (Error e = fs.Parse(args)) {
    if (e.Is(ErrHelp())) return {};
    return e;
  }
  auto cameras = pairing::linkedCameras(Scope::Background(), *stateDir);
  if (!cameras) return cameras.error();
  // The names are the pairing server's text.
  return PrintPeerText(stdout, pairing::camerasJSONLine(*cameras));
}

}  // namespace kiv::cli
