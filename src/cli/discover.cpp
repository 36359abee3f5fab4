#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

void cmdDiscover(const Args& /*args*/) {
  log::Fatal("discover: not implemented yet");
}

}  // namespace kiv::cli
