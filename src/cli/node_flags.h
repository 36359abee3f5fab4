// The node-registration flags shared by the camera commands, and starting
// the mesh node for a command: from the saved pairing, or from the flags.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/flags.h"
#include "common/scope.h"
#include "tsnode/node.h"

namespace kiv::cli {

// Filled by the command's flag set when it parses.
struct NodeFlags {
  std::string* hostname = nullptr;
  std::string* login_server = nullptr;
  std::string* auth_key = nullptr;
  std::string* state_dir = nullptr;
  bool* ephemeral = nullptr;

  // The first missing setting, or no error.
  Error validate() const;
};

// Adds --hostname, --login-server, --authkey (never shown), --state-dir and
// --ephemeral to the set, in that order.
NodeFlags RegisterNodeFlags(FlagSet& fs);

// Starts the node from the pairing saved in the state directory when no
// login server is set, else from the flags. Gives the node's owner, which
// closes the node on Release or when it goes out of scope.
Result<tsnode::StartedNode> StartNode(const Scope& scope, const NodeFlags& flags);

// The variable's value when set and not empty, else the fallback.
std::string EnvOrDefault(const char* name, const std::string& fallback);
std::string DefaultHostname();
std::string DefaultStateDir();

}  // namespace kiv::cli
