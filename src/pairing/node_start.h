// Starting the mesh node from a saved pairing. The node itself lives in a
// lower layer that is filled in separately; until a starter is installed,
// pairing stops with a clear error after the pairing has been saved, so the
// next run can finish it.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/scope.h"
#include "pairing/paired_node.h"

namespace kiv::pairing {

// What the pairing commands need of a started node.
struct startedPairedNode {
  std::string ipv4;               // empty when the node reports none
  std::function<void()> release;  // closes the node, ignoring the close error
};

// Starts the node from the record kept in pairingDir. Its errors begin
// "join paired network: " or "save registration: ".
using pairedNodeStarter =
    std::function<Result<startedPairedNode>(const Scope& scope, const std::string& pairingDir, const pairedNode& n)>;

// Installs the starter (once, at program start-up, or in a test).
void setPairedNodeStarter(pairedNodeStarter starter);

// Calls the installed starter; without one: "join paired network: the mesh
// node is not available in this build".
Result<startedPairedNode> startPairedNodeForPairing(const Scope& scope, const std::string& pairingDir,
                                                    const pairedNode& n);

}  // namespace kiv::pairing
