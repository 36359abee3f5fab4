// Starting the mesh node from a saved pairing: the node keeps its identity in
// the pairing directory's node-state subdirectory, and the pre-auth key
// leaves "pairing.json" after the first successful join.
#pragma once

#include <string>

#include "common/error.h"
#include "common/scope.h"
#include "pairing/paired_node.h"
#include "tsnode/node.h"

namespace kiv::pairing {

// The node-state subdirectory's name in every pairing directory.
inline constexpr const char* kNodeStateDir = "mesh-state";

// Gives the node's owner, which closes the node on Release or when it goes
// out of scope. Errors: the file-system error for the node-state directory
// unchanged, or one beginning "join paired network: " or "save
// registration: " with the cause after it. On an error no node is left
// running. Tests replace the mesh node underneath with
// mesh::SetNodeFactoryForTest.
Result<tsnode::StartedNode> StartPairedNode(const Scope& scope, const std::string& pairing_dir, const PairedNode& n);

}  // namespace kiv::pairing
