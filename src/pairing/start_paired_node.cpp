/*
 * Joins the mesh network from a pairing record and, only once the join has succeeded, saves the
 * record again without its auth key, so a failed join leaves the saved key in place.
 */
#include "pairing/start_paired_node.h"

#include "common/filepath.h"
#include "common/files.h"

namespace kiv::pairing {

Result<tsnode::StartedNode> StartPairedNode(const Scope& scope, const std::string& pairing_dir, const PairedNode& n) {
  std::string state_dir = filepath::Join(pairing_dir, kNodeStateDir);
  if (Error e = MkdirAll(state_dir, 0700)) return e;

  tsnode::Config cfg;
  cfg.hostname = n.hostname;
  cfg.login_server = n.login_server;
  cfg.auth_key = n.auth_key;
  cfg.state_dir = state_dir;
  // The identity in state_dir must outlast this run, because later starts have no auth key.
  cfg.ephemeral = false;
  auto node = tsnode::Start(scope, std::move(cfg));
  if (!node.ok()) return Error::Wrap(node.error(), "join paired network");
  tsnode::StartedNode started(std::move(*node));

  if (!n.auth_key.empty()) {
    PairedNode joined = n;
    joined.auth_key.clear();
    // On failure the node closes as started goes out of scope.
    if (Error e = SavePairedNode(pairing_dir, /*exclusive=*/false, joined)) return Error::Wrap(e, "save registration");
  }
  return started;
}

}  // namespace kiv::pairing
