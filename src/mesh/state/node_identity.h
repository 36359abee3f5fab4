// The node's identity on disk: the machine key (the server knows the machine
// by it), the node key and, during a rotation, the previous node key, plus
// what the control server told us about the registration. Everything lives in
// one owner-only file in an owner-only directory and is replaced atomically,
// so a crash leaves either the old or the new identity, never a torn one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh {

inline constexpr const char* kNodeIdentityFile = "node-identity.json";

struct NodeIdentity {
  crypto::SecretKey machine_key;
  crypto::SecretKey node_key;
  // Set only while a rotation is under way: sent as OldNodeKey.
  std::optional<crypto::SecretKey> old_node_key;
  // The login server this registration belongs to; a different server means
  // a new registration with the same machine key.
  std::string control_url;
  // True once the control server accepted node_key; then a start without a
  // pre-auth key can rejoin.
  bool registered = false;
  bool ephemeral = false;
  int64_t node_id = 0;
};

// Reads the identity from dir, or makes a fresh one (new machine and node
// keys, not registered) when the directory holds none yet. The directory is
// created with mode 0700 when missing. Nothing is written here.
Result<NodeIdentity> LoadOrCreateNodeIdentity(const std::string& dir);

// Replaces the identity file (mode 0600) through a temporary file in the same
// directory and a rename, then syncs the directory.
Error SaveNodeIdentity(const std::string& dir, const NodeIdentity& identity);

}  // namespace kiv::mesh
