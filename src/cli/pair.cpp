#include "cli/commands.h"
#include "common/log.h"

namespace kiv::cli {

Error cmdPair(const Args& /*args*/) {
  return Error::New("pair: not implemented yet");
}

}  // namespace kiv::cli
