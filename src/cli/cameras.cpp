#include <cerrno>
#include <cstdio>

#include "cli/commands.h"
#include "cli/node_flags.h"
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
  std::string line = pairing::camerasJSONLine(*cameras);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Error::FromErrno(errno, "write /dev/stdout");
  }
  return {};
}

}  // namespace kiv::cli
