// The assembled mesh node: the control client registers and keeps the
// network map, DERP carries WireGuard datagrams to peers, and the data plane
// (WireGuard + the userspace TCP/IP stack) turns them into TCP connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/control/control_client.h"
#include "mesh/control/netmap.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/derp/wireguard_transport.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/tcp_listener.h"
#include "mesh/node.h"

namespace kiv::mesh {

struct MeshNodeOptions {
  NodeOptions node;
  // Extra trust anchors (PEM) for the login server and the DERP servers;
  // SSL_CERT_FILE works as well.
  std::string ca_file;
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

 private:
  Error Start(const Scope& scope);
  void ApplyNetMap(const NetMap& map);
  void Log(const std::string& line) const;

  const MeshNodeOptions opts_;

  std::mutex up_mu_;  // one Up at a time; guards started_ and the parts below while starting
  bool started_ = false;
  bool closed_ = false;

  // Set once by the first successful Up, torn down by Close.
  std::unique_ptr<ControlClient> control_;
  std::unique_ptr<derp::DerpTransport> derp_;
  std::unique_ptr<derp::WireguardTransport> wg_transport_;
  std::unique_ptr<DataPlane> data_plane_;
  // Where DERP reader callbacks find the data plane; cleared before it goes.
  std::shared_ptr<std::atomic<DataPlane*>> plane_slot_;

  mutable std::mutex map_mu_;  // guards map_ and the peer set applied to the data plane
  std::optional<NetMap> map_;
  std::map<crypto::PublicKey, std::string> applied_peers_;  // node key -> endpoint
};

}  // namespace kiv::mesh
