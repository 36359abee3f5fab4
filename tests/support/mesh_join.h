// An in-process mesh node joined to a tailnet, for tests and benchmarks that
// run nodes beside the servers they start.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/scope.h"
#include "mesh/mesh_node.h"

namespace kiv::test {

// Where a node logs in.
struct TailnetLogin {
  std::string login_server, auth_key, ca_file;
};

// Brings up an ephemeral node called name with its state in dir and sets
// *ipv4 to its tailnet IPv4 address; nullptr, with the cause on stderr, when
// it does not come up within timeout. Without direct paths the node speaks
// to its peers through the relay alone.
inline std::unique_ptr<mesh::MeshNode> JoinTailnet(const TailnetLogin& net, const std::string& name,
                                                   const std::string& dir, std::chrono::milliseconds timeout,
                                                   std::string* ipv4, bool direct_paths = true) {
  mesh::MeshNodeOptions mo;
  mo.direct.enabled = direct_paths;
  mo.node.hostname = name;
  mo.node.control_url = net.login_server;
  mo.node.auth_key = net.auth_key;
  mo.node.state_dir = dir;
  mo.node.ephemeral = true;
  mo.ca_file = net.ca_file;
  auto node = std::make_unique<mesh::MeshNode>(std::move(mo));
  auto st = node->Up(Scope::Background().WithTimeout(timeout));
  if (!st.ok()) {
    std::fprintf(stderr, "%s Up: %s\n", name.c_str(), st.error().message().c_str());
    return nullptr;
  }
  for (const auto& a : st->addresses) {
    if (a.find(':') == std::string::npos) *ipv4 = a;
  }
  return node;
}

}  // namespace kiv::test
