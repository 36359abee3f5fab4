/*
 * Builds the register and map request bodies and reads the register reply. Both encoders write
 * keys through KeyText and share HostinfoJson; they add optional fields only when these are set.
 * The reply reader is lenient inside the object, where the fields it reads count as absent when
 * their type is wrong, but it fails on text that is not JSON or whose top level is neither an
 * object nor null.
 */
#include "mesh/tailcfg/messages.h"

#include <nlohmann/json.hpp>

#include "mesh/tailcfg/key_text.h"

namespace kiv::mesh {
namespace {

using Json = nlohmann::json;

// tailscaled sends time.Unix(123, 0) to log out.
constexpr const char* kLogoutExpiry = "1970-01-01T00:02:03Z";
// Go's zero time.Time in JSON form, sent when the request is not a logout.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

Json HostinfoJson(const Hostinfo& hi) {
  Json j = Json::object();
  if (!hi.ipn_version.empty()) j["IPNVersion"] = hi.ipn_version;
  if (!hi.os.empty()) j["OS"] = hi.os;
  if (!hi.hostname.empty()) j["Hostname"] = hi.hostname;
  // nlohmann turns a list of pairs with string keys into an object, so region 7 gives
  // {"PreferredDERP":7}. Region 0 is written too.
  j["NetInfo"] = {{"PreferredDERP", hi.preferred_derp}};
  if (hi.mapping_varies_by_dest_ip) j["NetInfo"]["MappingVariesByDestIP"] = *hi.mapping_varies_by_dest_ip;
  return j;
}

}  // namespace

std::string_view HostOs() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macOS";
#else
  return "linux";
#endif
}

std::string EncodeRegisterRequest(const RegisterRequest& req) {
  Json j = {
      {"Version", req.version},
      {"NodeKey", KeyText(kNodePublicPrefix, req.node_key)},
      {"OldNodeKey", KeyText(kNodePublicPrefix, req.old_node_key)},
      {"Expiry", req.logout ? kLogoutExpiry : kZeroTime},
      {"Followup", ""},
      {"Hostinfo", HostinfoJson(req.hostinfo)},
      {"NodeKeySignature", nullptr},
  };
  if (!req.auth_key.empty()) j["Auth"] = {{"AuthKey", req.auth_key}};
  if (req.ephemeral) j["Ephemeral"] = true;
  return j.dump();
}

Result<RegisterReply> ParseRegisterReply(std::string_view json) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error::New("register reply is not valid JSON");
  RegisterReply r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Error::New("register reply is not a JSON object");
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  r.error = str("Error");
  r.auth_url = str("AuthURL");
  r.machine_authorized = flag("MachineAuthorized");
  r.node_key_expired = flag("NodeKeyExpired");
  if (auto it = j.find("Login"); it != j.end() && it->is_object()) {
    auto ln = it->find("LoginName");
    if (ln != it->end() && ln->is_string()) r.login_name = ln->get<std::string>();
  }
  return r;
}

std::string EncodeMapRequest(const MapRequest& req) {
  Json j = {
      {"Version", req.version},
      {"KeepAlive", true},
      {"NodeKey", KeyText(kNodePublicPrefix, req.node_key)},
      {"DiscoKey", KeyText(kDiscoPublicPrefix, req.disco_key)},
      {"Hostinfo", HostinfoJson(req.hostinfo)},
  };
  if (req.compress) j["Compress"] = "zstd";
  if (req.stream) j["Stream"] = true;
  if (req.omit_peers) j["OmitPeers"] = true;
  if (!req.endpoints.empty()) {
    j["Endpoints"] = req.endpoints;
    std::vector<int> types = req.endpoint_types;
    // The two arrays must match entry by entry: three endpoints with types {1} send [1,0,0], and
    // surplus types are cut off.
    types.resize(req.endpoints.size(), 0);
    j["EndpointTypes"] = types;
  }
  return j.dump();
}

}  // namespace kiv::mesh
