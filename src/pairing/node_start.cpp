#include "pairing/node_start.h"

#include <mutex>

namespace kiv::pairing {

namespace {
std::mutex g_mu;  // guards g_starter
pairedNodeStarter g_starter;
}  // namespace

void setPairedNodeStarter(pairedNodeStarter starter) {
  std::lock_guard lock(g_mu);
  g_starter = std::move(starter);
}

Result<startedPairedNode> startPairedNodeForPairing(const Scope& scope, const std::string& pairingDir,
                                                    const pairedNode& n) {
  pairedNodeStarter starter;
  {
    std::lock_guard lock(g_mu);
    starter = g_starter;
  }
  if (!starter) return Error::New("join paired network: the mesh node is not available in this build");
  return starter(scope, pairingDir, n);
}

}  // namespace kiv::pairing
