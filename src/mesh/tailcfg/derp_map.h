// The relay map as the control server hands it out (tailcfg.DERPMap): regions
// and their nodes, with the one reader and the one writer of its JSON that
// the control client, the DERP transport and the lab all use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace kiv::mesh {

struct DerpNode {
  std::string name;  // unique in the map ("1b"); sent as Ideal-Node
  int region_id = 0;
  std::string host_name;  // TLS SNI, HTTP Host, and the name to resolve
  // The name the certificate must be valid for, when set; "sha256-raw:<hex>"
  // pins the whole leaf certificate instead.
  std::string cert_name;
  std::string ipv4;  // "" means resolve host_name; "none" disables the family
  std::string ipv6;
  int stun_port = 0;  // 0 means 3478; negative disables STUN
  int derp_port = 0;  // 0 means 443
  bool stun_only = false;
  bool insecure_for_tests = false;
  bool can_port80 = false;  // captive-portal hint only; plays no part in DERP

  bool operator==(const DerpNode&) const = default;
};

struct DerpRegion {
  int region_id = 0;
  std::string region_code;
  std::string region_name;
  bool avoid = false;               // deprecated form of the flag below
  bool no_measure_no_home = false;  // never measured, never home; used only to reach peers there
  std::vector<DerpNode> nodes;      // in order of preference

  // Whether the region may be measured and become home.
  bool MayBeHome() const { return !avoid && !no_measure_no_home; }
  bool operator==(const DerpRegion&) const = default;
};

struct DerpMap {
  std::map<int, DerpRegion> regions;  // by region ID

  const DerpRegion* Find(int region_id) const;
  bool operator==(const DerpMap&) const = default;
};

// Reads leniently: unknown keys are ignored and null counts as absent (a null
// region is skipped), but a non-integer ID or port is an error.
Result<DerpMap> ParseDerpMap(const nlohmann::json& j);
Result<DerpMap> ParseDerpMapText(std::string_view json_text);
// Writes the control protocol's JSON; zero and empty fields are left out.
nlohmann::json DerpMapToJson(const DerpMap& map);

}  // namespace kiv::mesh
