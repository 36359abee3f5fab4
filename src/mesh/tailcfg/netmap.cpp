/*
 * Turns the JSON messages of a map stream into MapResponse values and folds them into one NetMap.
 * ParseMapResponse only decodes and touches no state; NetMapState::Apply must then get the
 * messages in stream order, since a delta builds on the result of those before it. Optional fields
 * carry the difference between "not sent" and "sent" from the parser to Apply, which leaves alone
 * what was not sent. Apply finds peers by binary search, so the list has to be sorted by ID again
 * after an insertion.
 */
#include "mesh/tailcfg/netmap.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "mesh/tailcfg/json_fields.h"
#include "mesh/tailcfg/key_text.h"

namespace kiv::mesh {
namespace {

using Json = nlohmann::json;

// The home DERP region that servers before HomeDERP wrote as an address.
constexpr std::string_view kDerpMagicHost = "127.3.3.40:";

using json_fields::Bool;
using json_fields::Field;
using json_fields::Int;
using json_fields::Str;

// A missing or null field gives an empty list, so a caller that must tell absent from [] asks
// Field as well. One bad element fails the whole list.
Result<std::vector<std::string>> Strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const Json* v = Field(obj, key);
  if (!v) return out;
  if (!v->is_array()) return Error::New(std::string(key) + " is not an array");
  for (const auto& e : *v) {
    if (!e.is_string()) return Error::New(std::string(key) + " holds a non-string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The outer Result fails on malformed text; the inner optional is empty when the field is missing,
// empty or a zero key.
Result<std::optional<crypto::PublicKey>> OptKey(const Json& obj, const char* key, std::string_view prefix) {
  std::string text = Str(obj, key);
  if (text.empty()) return std::optional<crypto::PublicKey>();
  auto k = ParseKeyText(prefix, text);
  if (!k) return Error::Wrap(k.error(), key);
  if (k->IsZero()) return std::optional<crypto::PublicKey>();
  return std::optional<crypto::PublicKey>(*k);
}

int LegacyDerpRegion(std::string_view derp) {
  if (derp.substr(0, kDerpMagicHost.size()) != kDerpMagicHost) return 0;
  derp.remove_prefix(kDerpMagicHost.size());
  int region = 0;
  auto [p, ec] = std::from_chars(derp.data(), derp.data() + derp.size(), region);
  return ec == std::errc() && p == derp.data() + derp.size() ? region : 0;
}

Result<TailnetNode> ParseNode(const Json& j) {
  if (!j.is_object()) return Error::New("node is not an object");
  TailnetNode n;
  auto id = Int(j, "ID");
  if (!id) return id.error();
  n.id = *id;
  n.stable_id = Str(j, "StableID");
  n.name = Str(j, "Name");
  auto user = Int(j, "User");
  if (!user) return user.error();
  n.user = *user;
  if (std::string key = Str(j, "Key"); !key.empty()) {
    auto k = ParseKeyText(kNodePublicPrefix, key);
    if (!k) return Error::Wrap(k.error(), "Key");
    n.node_key = *k;
  }
  auto disco = OptKey(j, "DiscoKey", kDiscoPublicPrefix);
  if (!disco) return disco.error();
  n.disco_key = *disco;
  auto machine = OptKey(j, "Machine", kMachinePublicPrefix);
  if (!machine) return machine.error();
  n.machine_key = *machine;
  auto addrs = Strings(j, "Addresses");
  if (!addrs) return addrs.error();
  n.addresses = std::move(*addrs);
  auto allowed = Strings(j, "AllowedIPs");
  if (!allowed) return allowed.error();
  // Strings returns an empty list both for a missing field and for [], so Field is asked again:
  // without AllowedIPs the addresses are copied, while an explicit [] stays empty. This needs
  // n.addresses to be filled already.
  n.allowed_ips = Field(j, "AllowedIPs") ? std::move(*allowed) : n.addresses;
  auto eps = Strings(j, "Endpoints");
  if (!eps) return eps.error();
  n.endpoints = std::move(*eps);
  auto home = Int(j, "HomeDERP");
  if (!home) return home.error();
  n.home_derp = static_cast<int>(*home);
  if (n.home_derp == 0) n.home_derp = LegacyDerpRegion(Str(j, "DERP"));
  if (const Json* v = Field(j, "Online"); v && v->is_boolean()) n.online = v->get<bool>();
  n.last_seen = Str(j, "LastSeen");
  n.key_expiry = Str(j, "KeyExpiry");
  // Go writes an unset time this way; clearing it keeps the rule that an empty key_expiry means
  // none.
  if (n.key_expiry == "0001-01-01T00:00:00Z") n.key_expiry.clear();
  n.expired = Bool(j, "Expired");
  n.machine_authorized = Bool(j, "MachineAuthorized");
  auto cap = Int(j, "Cap");
  if (!cap) return cap.error();
  n.cap = static_cast<int>(*cap);
  if (const Json* hi = Field(j, "Hostinfo"); hi && hi->is_object()) n.hostname = Str(*hi, "Hostname");
  return n;
}

Result<std::vector<TailnetNode>> ParseNodes(const Json& obj, const char* key) {
  std::vector<TailnetNode> out;
  const Json* v = Field(obj, key);
  if (!v) return out;
  if (!v->is_array()) return Error::New(std::string(key) + " is not an array");
  for (const auto& e : *v) {
    auto n = ParseNode(e);
    if (!n) return Error::Wrap(n.error(), key);
    out.push_back(std::move(*n));
  }
  return out;
}

// JSON object keys are strings, so the ID is parsed from the key: {"12":true} gives out[12] =
// true. The whole key must be a number and the value a boolean, or the message is refused.
Result<std::map<int64_t, bool>> ParseIdBoolMap(const Json& obj, const char* key) {
  std::map<int64_t, bool> out;
  const Json* v = Field(obj, key);
  if (!v) return out;
  if (!v->is_object()) return Error::New(std::string(key) + " is not an object");
  for (const auto& [k, b] : v->items()) {
    int64_t id = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec != std::errc() || p != k.data() + k.size() || !b.is_boolean()) {
      return Error::New(std::string(key) + " has a malformed entry");
    }
    out[id] = b.get<bool>();
  }
  return out;
}

Result<MapResponse> ParseMapResponseJson(const Json& j) {
  if (!j.is_object()) return Error::New("map response is not a JSON object");
  MapResponse m;
  m.keep_alive = Bool(j, "KeepAlive");
  if (const Json* node = Field(j, "Node")) {
    auto n = ParseNode(*node);
    if (!n) return Error::Wrap(n.error(), "Node");
    m.node = std::move(*n);
  }
  auto peers = ParseNodes(j, "Peers");
  if (!peers) return peers.error();
  m.peers = std::move(*peers);
  auto changed = ParseNodes(j, "PeersChanged");
  if (!changed) return changed.error();
  m.peers_changed = std::move(*changed);
  if (const Json* removed = Field(j, "PeersRemoved")) {
    if (!removed->is_array()) return Error::New("PeersRemoved is not an array");
    for (const auto& id : *removed) {
      // Checked first because get<int64_t> would quietly turn 2.5 into 2.
      if (!id.is_number_integer()) return Error::New("PeersRemoved holds a non-integer");
      m.peers_removed.push_back(id.get<int64_t>());
    }
  }
  if (const Json* patches = Field(j, "PeersChangedPatch")) {
    if (!patches->is_array()) return Error::New("PeersChangedPatch is not an array");
    for (const auto& pj : *patches) {
      if (!pj.is_object()) return Error::New("PeersChangedPatch holds a non-object");
      PeerChange pc;
      auto id = Int(pj, "NodeID");
      if (!id) return id.error();
      pc.node_id = *id;
      // Field decides whether the change is set at all: Int reads a missing field as 0, and Apply
      // would then overwrite the peer's region with it.
      if (Field(pj, "DERPRegion")) {
        auto r = Int(pj, "DERPRegion");
        if (!r) return r.error();
        pc.derp_region = static_cast<int>(*r);
      }
      if (Field(pj, "Endpoints")) {
        auto eps = Strings(pj, "Endpoints");
        if (!eps) return eps.error();
        pc.endpoints = std::move(*eps);
      }
      if (Field(pj, "Key")) {
        auto k = ParseKeyText(kNodePublicPrefix, Str(pj, "Key"));
        if (!k) return Error::Wrap(k.error(), "PeersChangedPatch.Key");
        pc.key = *k;
      }
      if (Field(pj, "DiscoKey")) {
        auto k = ParseKeyText(kDiscoPublicPrefix, Str(pj, "DiscoKey"));
        if (!k) return Error::Wrap(k.error(), "PeersChangedPatch.DiscoKey");
        pc.disco_key = *k;
      }
      if (const Json* v = Field(pj, "Online"); v && v->is_boolean()) pc.online = v->get<bool>();
      if (Field(pj, "LastSeen")) pc.last_seen = Str(pj, "LastSeen");
      if (Field(pj, "KeyExpiry")) pc.key_expiry = Str(pj, "KeyExpiry");
      if (Field(pj, "Cap")) {
        auto c = Int(pj, "Cap");
        if (!c) return c.error();
        pc.cap = static_cast<int>(*c);
      }
      m.peers_changed_patch.push_back(std::move(pc));
    }
  }
  auto online = ParseIdBoolMap(j, "OnlineChange");
  if (!online) return online.error();
  m.online_change = std::move(*online);
  auto seen = ParseIdBoolMap(j, "PeerSeenChange");
  if (!seen) return seen.error();
  m.peer_seen_change = std::move(*seen);
  if (const Json* dm = Field(j, "DERPMap")) {
    if (!dm->is_object()) return Error::New("DERPMap is not an object");
    // A DERPMap without Regions leaves derp_map unset, so Apply keeps the regions it already has.
    if (Field(*dm, "Regions")) {
      auto parsed = ParseDerpMap(*dm);
      if (!parsed) return parsed.error();
      m.derp_map = std::move(*parsed);
    }
  }
  m.domain = Str(j, "Domain");
  return m;
}

void SortPeers(std::vector<TailnetNode>& peers) {
  std::sort(peers.begin(), peers.end(), [](const TailnetNode& a, const TailnetNode& b) { return a.id < b.id; });
}

}  // namespace

Result<MapResponse> ParseMapResponse(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error::New("map response is not valid JSON");
  // A nlohmann exception raised while the fields are read becomes an Error here, like the other
  // failures.
  try {
    return ParseMapResponseJson(j);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("map response: ") + e.what());
  }
}

Result<bool> NetMapState::Apply(const MapResponse& msg) {
  // Keep-alives are dropped before the self check, so one may come ahead of the first full
  // message.
  if (msg.keep_alive) return false;
  // Tested before anything is written, so a refused message leaves the map as it was.
  if (!has_self_ && !msg.node) return Error::New("initial MapResponse lacked node");
  if (msg.node) {
    map_.self = *msg.node;
    has_self_ = true;
  }
  if (msg.derp_map) map_.derp_map = *msg.derp_map;
  if (!msg.domain.empty()) map_.domain = msg.domain;

  auto& peers = map_.peers;
  // The pointer holds only until peers is next changed, so the ID is looked up afresh for each
  // use. lower_bound stops at the first ID not below the one sought: among 3, 5, 9 a search for 6
  // stops at 9 and gives nullptr.
  auto find = [&](int64_t id) -> TailnetNode* {
    auto it = std::lower_bound(peers.begin(), peers.end(), id, [](const TailnetNode& n, int64_t v) { return n.id < v; });
    return it != peers.end() && it->id == id ? &*it : nullptr;
  };
  // A full list wins over the deltas: the removals, changes and patches of the same message are
  // not looked at. An empty list means not sent, not that all peers are gone.
  if (!msg.peers.empty()) {
    peers = msg.peers;
    SortPeers(peers);
    return true;
  }
  for (int64_t id : msg.peers_removed) {
    std::erase_if(peers, [id](const TailnetNode& n) { return n.id == id; });
  }
  // Removals have already run, so an ID in both lists ends up present, with the new node.
  for (const auto& n : msg.peers_changed) {
    if (TailnetNode* old = find(n.id)) {
      *old = n;
    } else {
      peers.push_back(n);
      // Sorted after each insertion and not once at the end, because find runs again for the next
      // entry.
      SortPeers(peers);
    }
  }
  for (const auto& [id, seen] : msg.peer_seen_change) {
    if (TailnetNode* p = find(id); p && !seen) p->last_seen.clear();
  }
  for (const auto& [id, online] : msg.online_change) {
    if (TailnetNode* p = find(id)) p->online = online;
  }
  // Patches run last and so override the steps above. An unknown ID is skipped without an error.
  for (const auto& pc : msg.peers_changed_patch) {
    TailnetNode* p = find(pc.node_id);
    if (!p) continue;
    if (pc.derp_region) p->home_derp = *pc.derp_region;
    if (pc.endpoints) p->endpoints = *pc.endpoints;
    if (pc.key) p->node_key = *pc.key;
    if (pc.disco_key) p->disco_key = *pc.disco_key;
    if (pc.online) p->online = *pc.online;
    if (pc.last_seen) p->last_seen = *pc.last_seen;
    if (pc.key_expiry) p->key_expiry = *pc.key_expiry;
    if (pc.cap) p->cap = *pc.cap;
  }
  return true;
}

}  // namespace kiv::mesh
