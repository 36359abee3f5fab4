#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

void cmdFrame(const Args& /*args*/) {
  log::Fatal("frame: not implemented yet");
}

}  // namespace kiv::cli
