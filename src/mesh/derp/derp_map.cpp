/*
 * Converts the relay map between JSON and the DerpMap structs and looks up regions in it. Text
 * passes through ParseDerpMapText to ParseDerpMap, which walks the regions and then their nodes,
 * reading plain fields with one typed getter that tolerates missing or mistyped values. Invalid
 * JSON, a wrong outer shape or an unusable region key fails the parse, while entries that are not
 * objects are skipped. DerpMapToJson writes the map back under names the parser reads.
 */
#include "mesh/derp/derp_map.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kiv::mesh::derp {

namespace {

// A missing key, a null and a value of the wrong type all give the fallback, so one odd field
// cannot fail the whole map.
template <class T>
T Get(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // bool comes first because it also counts as an integral type; in the branch below, a JSON true
  // would not be a number and would give the fallback.
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_integral_v<T>) {
    return it->is_number_integer() ? it->get<T>() : fallback;
  } else {
    return it->is_string() ? it->get<T>() : fallback;
  }
}

DerpNode NodeFromJson(const nlohmann::json& j) {
  DerpNode n;
  n.name = Get<std::string>(j, "Name", "");
  n.region_id = Get<int>(j, "RegionID", 0);
  n.host_name = Get<std::string>(j, "HostName", "");
  n.cert_name = Get<std::string>(j, "CertName", "");
  n.ipv4 = Get<std::string>(j, "IPv4", "");
  n.ipv6 = Get<std::string>(j, "IPv6", "");
  n.stun_port = Get<int>(j, "STUNPort", 0);
  n.stun_only = Get<bool>(j, "STUNOnly", false);
  n.derp_port = Get<int>(j, "DERPPort", 0);
  n.insecure_for_tests = Get<bool>(j, "InsecureForTests", false);
  n.can_port80 = Get<bool>(j, "CanPort80", false);
  return n;
}

}  // namespace

// The pointer leads into the map itself and holds only until that region is erased or the map is
// replaced.
const DerpRegion* DerpMap::Find(int region_id) const {
  auto it = regions.find(region_id);
  return it == regions.end() ? nullptr : &it->second;
}

Result<DerpMap> ParseDerpMap(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("derp map: not a JSON object");
  DerpMap map;
  auto regions = j.find("Regions");
  if (regions == j.end() || regions->is_null()) return map;
  if (!regions->is_object()) return Error::New("derp map: Regions is not an object");
  for (auto it = regions->begin(); it != regions->end(); ++it) {
    if (!it->is_object()) continue;  // null deletes a region when maps are merged
    DerpRegion r;
    r.region_id = Get<int>(*it, "RegionID", 0);
    // RegionID wins over the object key: a region under "7" with RegionID missing or 0 becomes
    // region 7.
    if (r.region_id == 0) {
      try {
        r.region_id = std::stoi(it.key());
      } catch (...) {
        return Error::New(fmt::format("derp map: region key {} is not a number", it.key()));
      }
    }
    r.region_code = Get<std::string>(*it, "RegionCode", "");
    r.region_name = Get<std::string>(*it, "RegionName", "");
    // Either name sets the flag, but DerpMapToJson writes only NoMeasureNoHome.
    r.no_measure_no_home = Get<bool>(*it, "NoMeasureNoHome", false) || Get<bool>(*it, "Avoid", false);
    auto nodes = it->find("Nodes");
    if (nodes != it->end() && nodes->is_array()) {
      for (const auto& n : *nodes) {
        if (!n.is_object()) continue;
        DerpNode node = NodeFromJson(n);
        // A node that names no region belongs to the one that lists it.
        if (node.region_id == 0) node.region_id = r.region_id;
        r.nodes.push_back(std::move(node));
      }
    }
    // Keyed by the resolved ID, not the JSON key, so a later region with the same ID replaces the
    // earlier one.
    map.regions[r.region_id] = std::move(r);
  }
  return map;
}

Result<DerpMap> ParseDerpMapText(std::string_view json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("derp map: {}", e.what()));
  }
  return ParseDerpMap(j);
}

nlohmann::json DerpMapToJson(const DerpMap& map) {
  nlohmann::json regions = nlohmann::json::object();
  for (const auto& [id, r] : map.regions) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& n : r.nodes) {
      // These three are written even when empty; the rest only when they differ from the parser's
      // fallback, so a left-out field reads back unchanged.
      nlohmann::json jn = {{"Name", n.name}, {"RegionID", n.region_id}, {"HostName", n.host_name}};
      if (!n.cert_name.empty()) jn["CertName"] = n.cert_name;
      if (!n.ipv4.empty()) jn["IPv4"] = n.ipv4;
      if (!n.ipv6.empty()) jn["IPv6"] = n.ipv6;
      if (n.stun_port) jn["STUNPort"] = n.stun_port;
      if (n.stun_only) jn["STUNOnly"] = true;
      if (n.derp_port) jn["DERPPort"] = n.derp_port;
      if (n.insecure_for_tests) jn["InsecureForTests"] = true;
      if (n.can_port80) jn["CanPort80"] = true;
      nodes.push_back(std::move(jn));
    }
    nlohmann::json jr = {{"RegionID", r.region_id},
                         {"RegionCode", r.region_code},
                         {"RegionName", r.region_name},
                         {"Nodes", std::move(nodes)}};
    if (r.no_measure_no_home) jr["NoMeasureNoHome"] = true;
    regions[std::to_string(id)] = std::move(jr);
  }
  return {{"Regions", std::move(regions)}};
}

}  // namespace kiv::mesh::derp
