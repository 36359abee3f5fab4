// The network map as the control server describes it: the node itself, its
// peers and the DERP map, built from the first full MapResponse of a stream
// and the deltas after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"
#include "mesh/tailcfg/derp_map.h"

namespace kiv::mesh {

// One node of the tailnet, self or peer.
struct TailnetNode {
  int64_t id = 0;
  std::string stable_id;
  std::string name;  // FQDN with a trailing dot
  std::string hostname;  // Hostinfo.Hostname
  int64_t user = 0;
  crypto::PublicKey node_key;
  std::optional<crypto::PublicKey> disco_key;
  std::optional<crypto::PublicKey> machine_key;
  std::vector<std::string> addresses;    // CIDR text, e.g. "100.64.0.1/32"
  std::vector<std::string> allowed_ips;  // equal to addresses when the server sends none
  std::vector<std::string> endpoints;    // "ip:port"
  int home_derp = 0;                     // region ID; 0 unknown
  std::optional<bool> online;
  std::string last_seen;   // RFC 3339 or ""
  std::string key_expiry;  // RFC 3339 or "" for none
  bool expired = false;
  bool machine_authorized = false;
  int cap = 0;
};

struct NetMap {
  TailnetNode self;
  std::vector<TailnetNode> peers;  // sorted by ID
  DerpMap derp_map;
  std::string domain;
};

struct PeerChange {
  int64_t node_id = 0;
  std::optional<int> derp_region;
  std::optional<std::vector<std::string>> endpoints;
  std::optional<crypto::PublicKey> key;
  std::optional<crypto::PublicKey> disco_key;
  std::optional<bool> online;
  std::optional<std::string> last_seen;
  std::optional<std::string> key_expiry;
  std::optional<int> cap;
};

// One message of the map stream, as sent: absent or null fields are unset.
struct MapResponse {
  bool keep_alive = false;
  std::optional<TailnetNode> node;
  std::vector<TailnetNode> peers;  // non-empty replaces the whole set
  std::vector<TailnetNode> peers_changed;
  std::vector<int64_t> peers_removed;
  std::vector<PeerChange> peers_changed_patch;
  std::map<int64_t, bool> online_change;
  std::map<int64_t, bool> peer_seen_change;
  std::optional<DerpMap> derp_map;
  std::string domain;
};

// Reads one MapResponse leniently: unknown keys are ignored and null counts
// as absent, but a malformed key, address list or ID is an error.
Result<MapResponse> ParseMapResponse(std::string_view json);

// The map as a stream builds it.
class NetMapState {
 public:
  // The first message that is not a keep-alive must carry the node itself.
  // Returns true when the map changed.
  Result<bool> Apply(const MapResponse& msg);
  bool Complete() const { return has_self_; }
  const NetMap& Current() const { return map_; }

 private:
  bool has_self_ = false;
  NetMap map_;
};

}  // namespace kiv::mesh
