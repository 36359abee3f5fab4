// Direct UDP paths to peers, beneath WireGuard: one UDP socket (dual-stack
// where the host allows) shared by STUN, disco and WireGuard, and per peer a
// disco PeerPath that decides whether a packet goes direct, over DERP, or
// both while a direct path is not yet trusted.
//
//   WireGuard -> Send -> PeerPath::OnSend -> UDP and/or DERP
//
// One thing beyond the path state: while a trusted path has missed a
// heartbeat's pong, packets also go over DERP until a pong comes back or
// trust runs out. WireGuard drops the duplicates; without the copies a TCP
// stream would stall for the whole trust duration and then wait out its
// retransmission back-off.
//   UDP socket -> STUN answer | disco (Keyring::Open) | WireGuard
//   DERP disco -> Keyring::Open -> Ping / Pong / CallMeMaybe
//
// Everything but Create runs on the loop thread. WireGuard datagrams
// that arrive over UDP are handed on without a source endpoint, so WireGuard
// never moves a peer by itself: where packets go is the path state's call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/disco/keyring.h"
#include "mesh/disco/peer_path.h"
#include "mesh/endpoint_tracker.h"
#include "mesh/loop.h"
#include "mesh/netcheck/address_probe.h"
#include "mesh/udp_transport.h"
#include "mesh/wireguard/device.h"

namespace kiv::mesh {

// What the node knows of a peer from the network map.
struct DirectPeer {
  crypto::PublicKey node_key;
  crypto::PublicKey disco_key;  // zero: the peer speaks no disco (DERP only)
  std::vector<disco::AddrPort> endpoints;
  int derp_region = 0;     // where its packets go over DERP
  bool has_home_derp = false;
  std::string name;        // its first tailnet address, for log lines
};

class DirectPaths final : public wireguard::Transport {
 public:
  using Duration = disco::Duration;
  struct Options {
    crypto::PrivateKey disco_private;
    crypto::PublicKey node_public;
    disco::PathTimings timings;
    // WireGuard datagrams that came over UDP.
    std::function<void(std::span<const uint8_t>)> deliver;
    // Path changes and ping timeouts, already formatted; unset: not logged.
    std::function<void(const std::string&)> log;
    // Our advertised endpoints, or whether our NAT maps us per
    // destination, changed.
    std::function<void()> on_endpoints_changed;
    // Our STUN address counts as current this long after STUN last
    // answered; a CallMeMaybe due later waits for a fresh answer (at most
    // restun_wait) so that it lists where our NAT maps us now. A direct path
    // that stops answering makes it stale at once: a NAT that changed our
    // mapping is the usual reason, and peers can only punch back to the new
    // one once they know it.
    Duration endpoints_fresh = std::chrono::seconds(27);
    Duration restun_wait = std::chrono::seconds(1);
    // One round of STUN requests (tries, their spacing, the round's end).
    netcheck::AddressProbeTimings stun;
    // A STUN endpoint stays advertised this long after a round last saw it.
    Duration endpoint_lifetime = EndpointTracker::kDefaultLifetime;
  };

  // Any thread but the loop's. Binds "[::]:port" (or "0.0.0.0:port" without
  // IPv6). A port other than 0 is fixed: behind a NAT that maps us per
  // destination, the STUN IPv4 address with that port is advertised too, in
  // case the router forwards it.
  static Result<std::unique_ptr<DirectPaths>> Create(Loop& loop, derp::DerpTransport& derp, Options options,
                                                     uint16_t port = 0);
  ~DirectPaths() override;

  uint16_t Port() const { return udp_->Port(); }
  // Whether the socket can send IPv6 as well as IPv4.
  bool DualStack() const { return udp_->DualStack(); }

  // WireGuard's send: by the peer's path state. endpoint is WireGuard's
  // ("derp:<region>", or a UDP one for a reply to an unknown sender).
  void Send(const crypto::PublicKey& peer, const std::string& endpoint, std::span<const uint8_t> datagram) override;

  // The peers of a new network map.
  void SetPeers(const std::vector<DirectPeer>& peers);
  // Our endpoints as they go into CallMeMaybe; local ones from the owner,
  // the STUN one learned here.
  void SetLocalEndpoints(std::vector<disco::AddrPort> local);
  std::vector<OwnEndpoint> Endpoints() const;
  // Starts a round of STUN requests from the shared socket to these probe
  // sets (one per region and family); the same sets are asked again
  // whenever our address may have changed.
  void Stun(std::vector<netcheck::ProbeSet> plan);
  // From the last finished round: whether two STUN servers saw us at
  // different IPv4 addresses (true), the same (false), or too few answered.
  std::optional<bool> MappingVariesByDestIP() const { return mapping_varies_; }
  // A disco packet that came over DERP.
  void OnDerpDisco(const crypto::PublicKey& from, int region, std::span<const uint8_t> packet);

  // Where the peer's packets go now: its direct address, or nullopt for DERP.
  std::optional<disco::AddrPort> DirectPathOf(const crypto::PublicKey& peer) const;
  // Stops answering or sending over UDP to addr (tests: a firewall rule).
  void SetBlocked(std::set<disco::AddrPort> blocked) { blocked_ = std::move(blocked); }

 private:
  struct PeerState {
    DirectPeer info;
    disco::PeerPath path;
    std::optional<disco::TimePoint> last_pong;
    bool doubting = false;  // a heartbeat went unanswered: DERP carries copies
  };

  DirectPaths(Loop& loop, derp::DerpTransport& derp, Options options);
  void OnUdp(std::span<const uint8_t> datagram, const std::string& from);
  void OnDisco(std::span<const uint8_t> packet, const disco::Source& source);
  void Carry(PeerState& peer, disco::Actions& actions);
  void SendDisco(const PeerState& peer, const disco::Message& m, const std::optional<disco::AddrPort>& udp_to);
  void SendUdp(const disco::AddrPort& to, std::span<const uint8_t> datagram);
  void SendDerp(const PeerState& peer, std::span<const uint8_t> datagram);
  std::optional<Loop::Clock::time_point> RunTimers();
  PeerState* FindByNode(const crypto::PublicKey& node_key);
  bool EndpointsFresh(disco::TimePoint now) const;
  void StartStunRound(disco::TimePoint now);
  void SendDueStun(disco::TimePoint now);
  // A STUN answer of the running round came in, or the round ended.
  void UpdateAdvertised(disco::TimePoint now);
  void FinishStunRound(disco::TimePoint now);
  // Our address may have changed: ask STUN again (at most once per restun_wait).
  void Restun(disco::TimePoint now);
  void SendCallMeMaybe(const PeerState& peer);
  // CallMeMaybes held for a STUN answer go out (after one, or on timeout).
  void FlushCallMeMaybes();

  Loop& loop_;
  derp::DerpTransport& derp_;
  Options opts_;
  std::unique_ptr<UdpTransport> udp_;
  std::unique_ptr<disco::Keyring> keyring_;
  Loop::HookId hook_ = 0;
  std::map<crypto::PublicKey, std::unique_ptr<PeerState>> peers_;  // by node key
  uint16_t fixed_port_ = 0;
  std::vector<disco::AddrPort> local_;
  std::vector<netcheck::ProbeSet> stun_plan_;
  netcheck::AddressProbe stun_probe_;
  bool stun_round_open_ = false;
  EndpointTracker tracker_;
  std::vector<OwnEndpoint> advertised_;  // STUN-learned, with the remembered ones
  std::optional<bool> mapping_varies_;
  std::optional<disco::TimePoint> stun_answered_;  // when STUN last answered
  std::optional<disco::TimePoint> stun_asked_;     // when we last asked again
  bool endpoints_suspect_ = false;                 // a direct path stopped answering since
  std::set<crypto::PublicKey> held_call_me_maybe_;  // peers waiting for a fresh STUN answer
  std::optional<disco::TimePoint> held_until_;
  std::set<disco::AddrPort> blocked_;
};

}  // namespace kiv::mesh
