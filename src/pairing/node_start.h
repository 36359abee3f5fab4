// Starting the mesh node from a saved pairing, as the pair command needs it:
// the node's IPv4 address for the result line and a release function. The
// starter can be replaced, so the pairing flows can be tested without a
// tailnet.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/scope.h"
#include "pairing/paired_node.h"

namespace kiv::pairing {

struct startedPairedNode {
  std::string ipv4;               // empty when the node reports none
  std::function<void()> release;  // closes the node, ignoring the close error
};

// Starts the node from the record kept in pairingDir. Its errors begin
// "join paired network: " or "save registration: " (or are the file-system
// error for the node-state directory).
using pairedNodeStarter =
    std::function<Result<startedPairedNode>(const Scope& scope, const std::string& pairingDir, const pairedNode& n)>;

// Replaces the starter; an empty one restores startPairedNode.
void setPairedNodeStarter(pairedNodeStarter starter);

// Calls the installed starter, by default startPairedNode.
Result<startedPairedNode> startPairedNodeForPairing(const Scope& scope, const std::string& pairingDir,
                                                    const pairedNode& n);

}  // namespace kiv::pairing
