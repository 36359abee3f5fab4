// The mesh node as the rest of the program sees it: a Tailscale-compatible
// node inside this process that joins a tailnet, reports its own tailnet
// addresses, dials TCP connections to peers and leaves on Close.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"

namespace kiv::mesh {

struct NodeOptions {
  std::string hostname;
  std::string control_url;  // the login (Headscale) server
  std::string auth_key;     // pre-auth key; empty to rejoin from state_dir
  std::string state_dir;    // keys and registration live here
  bool ephemeral = false;
  // Diagnostic log, one formatted line per call; empty discards.
  std::function<void(const std::string&)> logf;
};

struct NodeStatus {
  // The node's own tailnet addresses as text, in the control server's order.
  std::vector<std::string> addresses;
};

class Node {
 public:
  virtual ~Node() = default;
  // Starts the node if needed and returns once it has its addresses, or
  // fails when the scope ends. On a running node: the current status.
  virtual Result<NodeStatus> Up(const Scope& scope) = 0;
  // network is "tcp"; address is "ip:port" of a peer.
  virtual Result<std::unique_ptr<Conn>> Dial(const Scope& scope, std::string_view network,
                                             std::string_view address) = 0;
  // Leaves the network (logs out when ephemeral) and releases everything.
  // Also valid after a failed Up. No call follows it.
  virtual Error Close() = 0;
};

// Makes a node; nothing starts before Up. Tests may replace the factory.
using NodeFactory = std::function<std::unique_ptr<Node>(NodeOptions)>;
std::unique_ptr<Node> NewNode(NodeOptions options);
void SetNodeFactoryForTest(NodeFactory factory);

}  // namespace kiv::mesh
