#include "pairing/start_paired_node.h"

#include "common/filepath.h"
#include "common/files.h"

namespace kiv::pairing {

Result<tsnode::StartedNode> startPairedNode(const Scope& ctx, const std::string& pairingDir, const pairedNode& n) {
  std::string stateDir = filepath::Join(pairingDir, kNodeStateDir);
  if (Error e = MkdirAll(stateDir, 0700)) return e;

  tsnode::Config cfg;
  cfg.Hostname = n.Hostname;
  cfg.LoginServer = n.LoginServer;
  cfg.AuthKey = n.AuthKey;
  cfg.StateDir = stateDir;
  cfg.Ephemeral = false;
  auto node = tsnode::Start(ctx, std::move(cfg));
  if (!node.ok()) return Error::Wrap(node.error(), "join paired network");
  tsnode::StartedNode started(std::move(*node));

  if (!n.AuthKey.empty()) {
    pairedNode joined = n;
    joined.AuthKey.clear();
    // On failure the node closes as started goes out of scope.
    if (Error e = savePairedNode(pairingDir, /*exclusive=*/false, joined)) return Error::Wrap(e, "save registration");
  }
  return started;
}

}  // namespace kiv::pairing
