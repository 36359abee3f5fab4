#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

void cmdStream(const Args& /*args*/) {
  log::Fatal("stream: not implemented yet");
}

}  // namespace kiv::cli
