// The relay map that the control server hands out: regions and their nodes,
// read leniently from the control protocol's JSON.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace kiv::mesh::derp {

struct DerpNode {
  std::string name;
  int region_id = 0;
  std::string host_name;  // TLS name and HTTP Host
  std::string cert_name;  // "sha256-raw:<hex>" pins the leaf certificate
  std::string ipv4;       // an address to dial instead of DNS; "none" disables IPv4
  std::string ipv6;
  int stun_port = 0;
  bool stun_only = false;
  int derp_port = 0;  // 0 means 443
  bool insecure_for_tests = false;
  bool can_port80 = false;  // captive-portal hint only; plays no part in DERP
};

struct DerpRegion {
  int region_id = 0;
  std::string region_code;
  std::string region_name;
  bool no_measure_no_home = false;
  std::vector<DerpNode> nodes;  // in order of preference
};

struct DerpMap {
  std::map<int, DerpRegion> regions;

  const DerpRegion* Find(int region_id) const;
};

Result<DerpMap> ParseDerpMap(const nlohmann::json& j);
Result<DerpMap> ParseDerpMapText(std::string_view json_text);
nlohmann::json DerpMapToJson(const DerpMap& map);

}  // namespace kiv::mesh::derp
