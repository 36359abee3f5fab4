#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

void cmdStatus(const Args& /*args*/) {
  log::Fatal("status: not implemented yet");
}

}  // namespace kiv::cli
