#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

Error cmdCameras(const Args& /*args*/) {
  return Error::New("cameras: not implemented yet");
}

}  // namespace kiv::cli
