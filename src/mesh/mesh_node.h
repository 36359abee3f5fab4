// The assembled mesh node: the control client registers and keeps the
// network map, DERP carries WireGuard datagrams to peers, and the data plane
// (WireGuard + the userspace TCP/IP stack) turns them into TCP connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mesh/control/control_client.h"
#include "mesh/direct_paths.h"
#include "mesh/tailcfg/netmap.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/derp/wireguard_transport.h"
#include "mesh/netcheck/region_probe.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/tcp_listener.h"
#include "mesh/node.h"

namespace kiv::mesh {

// How the node measures relay regions and keeps its connections to them.
struct RegionTuning {
  // One measurement of every region (STUN, with HTTPS where UDP is silent).
  std::chrono::milliseconds probe_budget{250};
  bool probe_stun = true;
  bool probe_https = true;
  // Regions are measured again after a random time in this range, as stock
  // clients do while active; home moves only on a clear gain.
  std::chrono::milliseconds remeasure_min{20000};
  std::chrono::milliseconds remeasure_max{26000};
  // Periodic measurements (and the STUN that comes with them) pause while
  // no packet has crossed the tunnel for this long, and resume with the
  // first one that does.
  std::chrono::milliseconds session_active_timeout{45000};
  // Connections to regions other than home close after this long without sends.
  std::chrono::milliseconds idle_timeout{60000};
  // A region to be home whatever the measurements say (lab nodes placed in
  // a region); 0 measures and chooses.
  int fixed_home = 0;
};

// The direct UDP path to peers (disco), beside DERP.
struct DirectTuning {
  bool enabled = true;
  uint16_t port = 0;  // the shared UDP socket's port; 0 picks one
  // The addresses advertised as our local endpoints; empty: those of the
  // host's interfaces (netcheck/local_addresses.h says which).
  std::vector<std::string> local_addresses;
  disco::PathTimings timings;
  // Our address by STUN: the home region and up to this many others, the
  // fastest first, so that a NAT that maps per destination shows itself.
  int stun_other_regions = 3;
  netcheck::AddressProbeTimings stun;
  std::chrono::milliseconds endpoint_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
      EndpointTracker::kDefaultLifetime);
};

struct MeshNodeOptions {
  NodeOptions node;
  // Extra trust anchors (PEM) for the login server and the DERP servers;
  // SSL_CERT_FILE works as well.
  std::string ca_file;
  RegionTuning regions;
  DirectTuning direct;
};

class MeshNode final : public Node {
 public:
  explicit MeshNode(MeshNodeOptions options);
  ~MeshNode() override;

  Result<NodeStatus> Up(const Scope& scope) override;
  Result<std::unique_ptr<Conn>> Dial(const Scope& scope, std::string_view network, std::string_view address) override;
  Error Close() override;

  // Accepts TCP connections that peers open to this node's port.
  Result<std::unique_ptr<netstack::TcpListener>> Listen(uint16_t port);
  // The current network map, once up.
  std::optional<NetMap> CurrentNetMap() const;
  // The home relay region (0 before Up), and the last measurement of the
  // regions, which holds our address as STUN saw it.
  int HomeRegion() const;
  netcheck::Report LastRegionReport() const;
  // Measures the regions now and moves home if another is clearly faster.
  void RemeasureNow();
  // The peer's direct UDP address while a direct path is trusted; nullopt
  // while its packets go over DERP.
  std::optional<std::string> DirectPathTo(const crypto::PublicKey& peer) const;
  // The relay transport's counters: datagrams sent and received over DERP
  // and those dropped on the way out (zeros before Up).
  derp::TransportStats RelayStats() const;
  // Our endpoints as last reported to the control server ("ip:port").
  std::vector<std::string> ReportedEndpoints() const;
  // Whether our NAT maps us per destination, as last reported (nullopt:
  // unknown).
  std::optional<bool> ReportedMappingVariesByDestIP() const;
  // Tests: drop UDP to and from these "ip:port" as a firewall would.
  void BlockUdpForTest(const std::vector<std::string>& addresses);

 private:
  Error Start(const Scope& scope);
  void ApplyNetMap(const NetMap& map);
  void Log(const std::string& line) const;
  // Measures, then connects the best region that works as home. 0: none did.
  int JoinHomeRegion(const Scope& scope, const DerpMap& map);
  // Re-measures and moves home when another region is clearly better, or
  // when home has left the map or stopped working.
  void Remeasure(const Scope& scope);
  void RegionLoop();
  // Recomputes our endpoints, sends STUN from the shared socket, and tells
  // the control server when the list changed.
  void RefreshEndpoints(const Scope& scope);
  void ReportEndpoints(const Scope& scope);

  const MeshNodeOptions opts_;

  mutable std::mutex up_mu_;  // one Up at a time; guards started_ and the parts below while starting
  bool started_ = false;
  bool closed_ = false;

  // Set once by the first successful Up, torn down by Close.
  std::unique_ptr<ControlClient> control_;
  std::unique_ptr<derp::DerpTransport> derp_;
  std::unique_ptr<derp::WireguardTransport> wg_transport_;
  std::unique_ptr<DataPlane> data_plane_;
  // Where DERP reader callbacks find the data plane; cleared before it goes.
  std::shared_ptr<std::atomic<DataPlane*>> plane_slot_;
  // The same for the direct paths (loop thread only beyond the slot).
  std::unique_ptr<DirectPaths> direct_;
  std::shared_ptr<std::atomic<DirectPaths*>> direct_slot_;

  mutable std::mutex map_mu_;  // guards map_, applied_derp_ and the peer set applied to the data plane
  std::optional<NetMap> map_;
  std::optional<DerpMap> applied_derp_;
  std::map<crypto::PublicKey, std::string> applied_peers_;  // node key -> endpoint

  mutable std::mutex region_mu_;  // guards report_, remeasure_ and stop_regions_
  std::condition_variable region_cv_;
  netcheck::Report report_;
  bool remeasure_ = false;
  bool endpoints_changed_ = false;
  bool report_retry_ = false;  // the last endpoint update failed
  std::vector<std::string> reported_endpoints_;
  std::optional<bool> reported_mapping_varies_;
  bool stop_regions_ = false;
  std::mutex measuring_mu_;  // one measurement at a time
  std::thread region_thread_;
};

}  // namespace kiv::mesh
