// The node's control-plane client: registers the node with the login server
// over ts2021 (Noise IK + HTTP/2), keeps the streaming map poll open and
// hands each new network map to the node, sends lite updates of endpoints
// and the home DERP region, and logs an ephemeral node out on close.
//
// Typical use by the node:
//   auto cc = ControlClient::Create(options);          // loads the identity
//   cc->Register(scope);                               // joins or rejoins
//   cc->StartMapPoll([](const NetMap& m) { ... });      // runs until Close
//   auto map = cc->WaitNetMap(scope);                  // first full map
//   cc->UpdateEndpoints(scope, {"192.0.2.1:41641"}, 999);
//   cc->Close();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/scope.h"
#include "mesh/tailcfg/netmap.h"
#include "mesh/crypto/key.h"
#include "mesh/state/node_identity.h"

namespace kiv::mesh {

class H2Client;

// Tailscale v1.84.0: accepted by Headscale 0.29 (minimum 113) and 0.30
// (minimum 116), and below 121, from which peers would take us for a relay.
inline constexpr uint16_t kDefaultCapabilityVersion = 116;

struct ControlClientOptions {
  std::string control_url;  // http:// or https://, port optional
  std::string hostname;
  std::string auth_key;  // secret: never logged; empty to rejoin from state_dir
  bool ephemeral = false;
  std::string state_dir;
  uint16_t capability_version = kDefaultCapabilityVersion;
  std::string ca_file;  // extra trust anchors for an https:// login server
  std::string ipn_version = "1.84.0";
  // The poll is abandoned after this long without any message.
  Clock::duration watchdog = std::chrono::seconds(120);
  Clock::duration max_backoff = std::chrono::seconds(30);
  std::function<void(const std::string&)> logf;  // diagnostics; may be empty
};

// Sentinels for Error::Is.
const Error& ErrRegistrationRefused();  // the server's reason follows
const Error& ErrNodeKeyExpired();
const Error& ErrNeedsAuthKey();  // no saved registration and no pre-auth key

class ControlClient {
 public:
  using NetMapCallback = std::function<void(const NetMap&)>;

  // Reads (or creates) the identity in state_dir and makes a fresh disco
  // key. Nothing goes on the network yet.
  static Result<std::unique_ptr<ControlClient>> Create(ControlClientOptions options);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Registers: under the saved registration when the state directory holds
  // one for this server, else (or when the server no longer knows it) with
  // the pre-auth key. The identity is saved on success.
  Error Register(const Scope& scope);

  // Starts the streaming poll in the background; cb runs on the poll thread
  // with the whole current map after every change. The poll reconnects with
  // backoff (re-registering when needed) until Close.
  Error StartMapPoll(NetMapCallback cb);
  // Waits for the first complete map of the poll.
  Result<NetMap> WaitNetMap(const Scope& scope);
  std::optional<NetMap> CurrentNetMap() const;
  // The last error of the poll, empty while it runs well.
  Error PollError() const;

  // Lite update: stores endpoints and home DERP region with the server.
  // types parallels endpoints (1 local, 2 STUN); when not given, the types
  // sent before are kept for the same endpoints and dropped for new ones.
  Error UpdateEndpoints(const Scope& scope, std::vector<std::string> endpoints, int preferred_derp,
                        std::optional<std::vector<int>> types = std::nullopt);
  Error SetPreferredDERP(const Scope& scope, int region);
  // NetInfo.MappingVariesByDestIP for the requests from now on (nullopt:
  // unknown, left out); it reaches the server with the next update.
  void SetMappingVariesByDestIP(std::optional<bool> varies);

  // Expires the node key with the server (an ephemeral node is deleted) and
  // forgets the registration.
  Error Logout(const Scope& scope);

  // Stops the poll; an ephemeral node logs out first, best effort, within
  // 5 seconds. Idempotent.
  void Close();

  crypto::PublicKey MachinePublicKey() const;
  crypto::PublicKey NodePublicKey() const;
  crypto::SecretKey NodePrivateKey() const;
  crypto::PublicKey DiscoPublicKey() const;
  crypto::SecretKey DiscoPrivateKey() const;

 private:
  explicit ControlClient(ControlClientOptions options) : opts_(std::move(options)) {}
  void Log(const std::string& line) const;
  Result<std::shared_ptr<H2Client>> Connection(const Scope& scope);
  void DropConnection(const std::shared_ptr<H2Client>& broken);
  Result<std::string> Post(const Scope& scope, const std::string& path, const std::string& body, int* status);
  Error RegisterOnce(const Scope& scope, const std::string& auth_key, bool rotate, bool* retry_with_key);
  std::string MapRequestBody(bool stream);
  Error PollOnce();
  void PollLoop();

  const ControlClientOptions opts_;

  mutable std::mutex mu_;  // guards everything below
  NodeIdentity identity_;
  crypto::SecretKey disco_key_;
  std::optional<crypto::PublicKey> server_key_;
  std::shared_ptr<H2Client> h2_;
  std::vector<std::string> endpoints_;
  std::vector<int> endpoint_types_;
  int preferred_derp_ = 0;
  std::optional<bool> mapping_varies_;
  NetMapState netmap_;
  Error poll_err_;
  bool closed_ = false;
  std::condition_variable netmap_cv_;
  NetMapCallback callback_;

  Scope poll_scope_ = Scope::Background().WithCancel();
  std::thread poll_thread_;
  std::mutex close_mu_;  // serialises Close
};

}  // namespace kiv::mesh
