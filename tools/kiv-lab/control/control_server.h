// The lab's control server: a Headscale stand-in that speaks the Tailscale
// control protocol (GET /key, the /ts2021 Noise upgrade, HTTP/2 inside it,
// /machine/register with pre-auth keys, the streaming /machine/map) closely
// enough for a stock client. It runs in-process next to the lab's DERP server
// and camera nodes, and lists its nodes for the lab's REST stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "mesh/tailcfg/netmap.h"
#include "mesh/crypto/key.h"

namespace kivlab {

struct PreAuthKeyOptions {
  bool reusable = false;
  bool ephemeral = false;
  // Unset: never expires. A time in the past makes an expired key.
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string user = "lab";
};

struct ControlServerConfig {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks one
  // The URL clients are given; empty: http(s)://<bound address>.
  std::string server_url;
  std::string base_domain = "kiv.lab";
  // A certificate chain (leaf first) and key in PEM: the server then speaks
  // https:// only, as a real login server would. Empty: plain http://.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Handed to every node; see LabDerpMap for one region on the lab relay.
  kiv::mesh::DerpMap derp_map;
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(50);
  // How long an ephemeral node survives after its last map stream ends.
  std::chrono::steady_clock::duration ephemeral_inactivity = std::chrono::seconds(0);
  // Clients below this capability version are refused (Headscale 0.29: 113).
  int min_capability_version = 113;
  // Non-zero: Online means a map request within this window, as Headscale
  // 0.22 has it; zero: while the node holds a map stream open.
  std::chrono::steady_clock::duration online_window{};
  // Running map streams learn of changes this long after the first one
  // (Headscale batches updates; 0.22 looked for changes every 10 s). A
  // node's own first map is never delayed.
  std::chrono::steady_clock::duration peer_update_delay{};
  // Serves /derp and /derp/... on this server's own listener (Headscale's
  // embedded DERP): given the connection and the bytes read from it so far;
  // returns when the client leaves.
  std::function<void(kiv::Conn& conn, std::string already_read)> derp_handler;
  std::function<void(const std::string&)> logf;
};

// One registered node as the REST stand-in lists it.
struct LabNode {
  int64_t id = 0;
  std::string name;        // the host name the node reported
  std::string given_name;  // DNS label
  std::string user;
  int64_t user_id = 0;
  std::vector<std::string> ip_addresses;  // IPv4 first
  std::string node_key;     // "nodekey:..."
  std::string machine_key;  // "mkey:..."
  std::string disco_key;    // "discokey:..."
  std::vector<std::string> endpoints;
  int home_derp = 0;
  std::optional<bool> mapping_varies_by_dest_ip;  // as the node's NetInfo last said
  bool online = false;
  bool ephemeral = false;
  bool expired = false;
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point last_seen;
  std::string pre_auth_key_id;  // which key registered it
};

// A DERP map with one region (ID 900) whose single node is the lab relay.
kiv::mesh::DerpMap LabDerpMap(const std::string& host, int derp_port, int stun_port = -1, int region_id = 900);

class ControlServer {
 public:
  static kiv::Result<std::unique_ptr<ControlServer>> Start(ControlServerConfig config);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Closes every connection and stops all threads. Idempotent.
  void Stop();

  std::string URL() const;
  kiv::mesh::crypto::PublicKey NoisePublicKey() const;

  // A new key in Headscale's format ("hskey-auth-<12>-<64>").
  std::string CreatePreAuthKey(const PreAuthKeyOptions& options);
  std::vector<LabNode> Nodes() const;
  // Deletes a node as an administrator would; its peers learn of it.
  bool DeleteNode(int64_t id);
  // Expires a node's key now, as its key expiry would; it must register a
  // new node key with a pre-auth key to come back.
  bool ExpireNode(int64_t id);
  // Makes a new Noise key, as an operator regenerating it and restarting
  // would: open map polls are cut, and clients must fetch /key again.
  void RotateNoiseKey();
  // Replaces the DERP map; open streams receive it.
  void SetDerpMap(kiv::mesh::DerpMap map);

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivlab
