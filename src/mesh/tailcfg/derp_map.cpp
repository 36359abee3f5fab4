/*
 * Converts a DERP map between JSON and the typed structures, and looks up regions by number.
 * Parsing settles each region's number before reading its nodes, because nodes can inherit it and
 * the result is keyed by it. A null document or one without regions gives an empty map, while a
 * malformed region or number fails the whole parse. Writing leaves out optional node and region
 * fields that are empty, zero or false.
 */
#include "mesh/tailcfg/derp_map.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mesh/tailcfg/json_fields.h"

namespace kiv::mesh {

namespace {

using Json = nlohmann::json;

using json_fields::Bool;
using json_fields::Field;
using json_fields::Str;

// Checks the range before narrowing: 2147483648 is an error here instead of becoming a negative
// int.
Result<int> Int(const Json& obj, const char* key) {
  auto x = json_fields::Int(obj, key);
  if (!x) return Error::Wrap(x.error(), "DERP map");
  if (*x < INT32_MIN || *x > INT32_MAX) return Error::New(fmt::format("DERP map: {} out of range", key));
  return static_cast<int>(*x);
}

}  // namespace

// The pointer refers into this map, so it must not outlive the map or the entry; null means an
// unknown region.
const DerpRegion* DerpMap::Find(int region_id) const {
  auto it = regions.find(region_id);
  return it == regions.end() ? nullptr : &it->second;
}

Result<DerpMap> ParseDerpMap(const Json& j) {
  DerpMap m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Error::New("DERP map is not a JSON object");
  const Json* regions = Field(j, "Regions");
  if (!regions) return m;
  if (!regions->is_object()) return Error::New("DERPMap.Regions is not an object");
  for (const auto& [id_text, r] : regions->items()) {
    if (r.is_null()) continue;  // some servers send null regions
    if (!r.is_object()) return Error::New("DERP region is not an object");
    DerpRegion region;
    auto rid = Int(r, "RegionID");
    if (!rid) return rid.error();
    region.region_id = *rid;
    // A RegionID of 0 falls back to the object key: "12" gives 12, while "12a" fails because
    // parsing stops before the end of the text.
    if (region.region_id == 0) {
      auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), region.region_id);
      if (ec != std::errc() || p != id_text.data() + id_text.size()) {
        return Error::New("DERP region key " + id_text + " is not a number");
      }
    }
    region.region_code = Str(r, "RegionCode");
    region.region_name = Str(r, "RegionName");
    region.avoid = Bool(r, "Avoid");
    region.no_measure_no_home = Bool(r, "NoMeasureNoHome");
    if (const Json* nodes = Field(r, "Nodes"); nodes && nodes->is_array()) {
      for (const auto& nj : *nodes) {
        // Unlike a malformed region, a node that is not an object is skipped and the rest of the
        // list is kept.
        if (!nj.is_object()) continue;
        DerpNode dn;
        dn.name = Str(nj, "Name");
        auto nrid = Int(nj, "RegionID");
        auto stun = Int(nj, "STUNPort");
        auto derp = Int(nj, "DERPPort");
        if (!nrid || !stun || !derp) return Error::New("DERP node has a non-integer field");
        // A node with RegionID 0 belongs to the region that lists it.
        dn.region_id = *nrid ? *nrid : region.region_id;
        dn.host_name = Str(nj, "HostName");
        dn.cert_name = Str(nj, "CertName");
        dn.ipv4 = Str(nj, "IPv4");
        dn.ipv6 = Str(nj, "IPv6");
        dn.stun_port = *stun;
        dn.derp_port = *derp;
        dn.stun_only = Bool(nj, "STUNOnly");
        dn.insecure_for_tests = Bool(nj, "InsecureForTests");
        dn.can_port80 = Bool(nj, "CanPort80");
        region.nodes.push_back(std::move(dn));
      }
    }
    // Keyed by the resolved number, not the key text: an entry under "5" with RegionID 7 is stored
    // as 7, and a later entry that also resolves to 7 replaces it.
    m.regions[region.region_id] = std::move(region);
  }
  return m;
}

Result<DerpMap> ParseDerpMapText(std::string_view json_text) {
  auto j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return Error::New("DERP map: not JSON");
  return ParseDerpMap(j);
}

Json DerpMapToJson(const DerpMap& map) {
  // Explicitly an object, as is the node list an array: a default Json is null, so an empty map
  // would otherwise be written as null instead of {}.
  Json regions = Json::object();
  for (const auto& [id, r] : map.regions) {
    Json nodes = Json::array();
    for (const auto& n : r.nodes) {
      Json jn = {{"Name", n.name}, {"RegionID", n.region_id}, {"HostName", n.host_name}};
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
    Json jr = {{"RegionID", r.region_id},
               {"RegionCode", r.region_code},
               {"RegionName", r.region_name},
               {"Nodes", std::move(nodes)}};
    if (r.avoid) jr["Avoid"] = true;
    if (r.no_measure_no_home) jr["NoMeasureNoHome"] = true;
    // JSON object keys are strings, so the number is written as decimal text, the form that the
    // key fallback in ParseDerpMap reads.
    regions[std::to_string(id)] = std::move(jr);
  }
  return {{"Regions", std::move(regions)}};
}

}  // namespace kiv::mesh
