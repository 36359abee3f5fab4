// The JSON bodies of /machine/register and /machine/map requests, and the
// register reply, in the Go field names the control server expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh {

struct Hostinfo {
  std::string hostname;
  std::string os;
  std::string ipn_version;
  int preferred_derp = 0;  // NetInfo.PreferredDERP; 0 unknown
  // NetInfo.MappingVariesByDestIP: left out while unknown.
  std::optional<bool> mapping_varies_by_dest_ip;
};

struct RegisterRequest {
  int version = 0;
  crypto::PublicKey node_key;
  crypto::PublicKey old_node_key;  // zero unless rotating
  std::string auth_key;            // empty: no Auth object
  bool logout = false;             // an Expiry in the past expires the node key
  bool ephemeral = false;
  Hostinfo hostinfo;
};
std::string EncodeRegisterRequest(const RegisterRequest& req);

struct RegisterReply {
  std::string error;  // non-empty: authorization failed, with the server's reason
  std::string auth_url;
  bool machine_authorized = false;
  bool node_key_expired = false;
  std::string login_name;
};
// A body of JSON null (sent when an ephemeral node was deleted) gives an
// empty reply.
Result<RegisterReply> ParseRegisterReply(std::string_view json);

struct MapRequest {
  int version = 0;
  crypto::PublicKey node_key;
  crypto::PublicKey disco_key;
  bool stream = false;
  bool omit_peers = false;
  bool compress = true;  // ask for zstd
  std::vector<std::string> endpoints;
  std::vector<int> endpoint_types;  // parallel to endpoints
  Hostinfo hostinfo;
};
std::string EncodeMapRequest(const MapRequest& req);

// The Hostinfo.OS value of this build.
std::string_view HostOs();

}  // namespace kiv::mesh
