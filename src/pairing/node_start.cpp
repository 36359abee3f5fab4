/*
 * Routes node starts through a replaceable function, falling back to the real node when none is
 * installed.
 */
#include "pairing/node_start.h"

#include <memory>
#include <mutex>

#include "pairing/start_paired_node.h"

namespace kiv::pairing {

namespace {

std::mutex g_mu;  // guards g_starter
pairedNodeStarter g_starter;

Result<startedPairedNode> startRealNode(const Scope& scope, const std::string& pairingDir, const pairedNode& n) {
  auto started = startPairedNode(scope, pairingDir, n);
  if (!started) return started.error();
  // The release function owns the node until it runs.
  auto holder = std::make_shared<tsnode::StartedNode>(std::move(*started));
  startedPairedNode out;
  out.ipv4 = tsnode::IPv4(holder->node.get());
  // std::function needs a copyable callable; through the shared pointer, copies of the lambda all
  // refer to the same node.
  out.release = [holder] {
    if (holder->release) holder->release();
  };
  return out;
}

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
    // Copied so that the lock is not held during the start, which may be slow, and a starter may
    // itself call setPairedNodeStarter without deadlock.
    starter = g_starter;
  }
  if (!starter) return startRealNode(scope, pairingDir, n);
  return starter(scope, pairingDir, n);
}

}  // namespace kiv::pairing
