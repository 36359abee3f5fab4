#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

void cmdServe(const Args& /*args*/) {
  log::Fatal("serve: not implemented yet");
}

}  // namespace kiv::cli
