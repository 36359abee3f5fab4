#include "mesh/mesh_node.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "mesh/netstack/stack.h"

namespace kiv::mesh {

namespace {

using namespace std::chrono_literals;

// "100.64.0.1/32" -> "100.64.0.1".
std::string StripPrefix(const std::string& cidr) {
  auto slash = cidr.find('/');
  return slash == std::string::npos ? cidr : cidr.substr(0, slash);
}

derp::DerpMap ToDerpMap(const DerpMap& in) {
  derp::DerpMap out;
  for (const auto& [id, r] : in.regions) {
    derp::DerpRegion region;
    region.region_id = r.region_id;
    region.region_code = r.region_code;
    region.region_name = r.region_name;
    region.no_measure_no_home = r.no_measure_no_home;
    for (const auto& n : r.nodes) {
      derp::DerpNode node;
      node.name = n.name;
      node.region_id = n.region_id;
      node.host_name = n.host_name;
      node.cert_name = n.cert_name;
      node.ipv4 = n.ipv4;
      node.ipv6 = n.ipv6;
      node.stun_port = n.stun_port;
      node.stun_only = n.stun_only;
      node.derp_port = n.derp_port;
      node.insecure_for_tests = n.insecure_for_tests;
      node.can_port80 = n.can_port80;
      region.nodes.push_back(std::move(node));
    }
    out.regions.emplace(id, std::move(region));
  }
  return out;
}

// The home region: the first region (lowest ID) that may be a home and has
// a node that relays. Without latency probes every region is as good as the
// next, and peers answer through whichever region they heard us on.
int ChooseHomeRegion(const DerpMap& map) {
  for (const auto& [id, r] : map.regions) {
    if (r.avoid || r.no_measure_no_home) continue;
    for (const auto& n : r.nodes) {
      if (!n.stun_only) return id;
    }
  }
  return 0;
}

// The host part of "host:port" or "[v6]:port".
std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return std::string(address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = address.rfind(':');
  return std::string(address.substr(0, colon));
}

// Equal addresses in any textual form ("fd7a::1" and "fd7a:0::1").
bool SameAddress(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  if (::inet_pton(AF_INET, a.c_str(), x) == 1) return ::inet_pton(AF_INET, b.c_str(), y) == 1 && !std::memcmp(x, y, 4);
  if (::inet_pton(AF_INET6, a.c_str(), x) == 1) return ::inet_pton(AF_INET6, b.c_str(), y) == 1 && !std::memcmp(x, y, 16);
  return a == b;
}

NodeStatus StatusOf(const NetMap& map) {
  NodeStatus s;
  for (const auto& a : map.self.addresses) s.addresses.push_back(StripPrefix(a));
  return s;
}

}  // namespace

MeshNode::MeshNode(MeshNodeOptions options) : opts_(std::move(options)) {}

MeshNode::~MeshNode() { (void)Close(); }

void MeshNode::Log(const std::string& line) const {
  if (opts_.node.logf) opts_.node.logf(line);
}

Result<NodeStatus> MeshNode::Up(const Scope& scope) {
  std::lock_guard lock(up_mu_);
  if (closed_) return Error::New("node is closed");
  if (!started_) {
    if (Error e = Start(scope)) return e;
    started_ = true;
  }
  auto map = CurrentNetMap();
  if (!map) return Error::New("no network map");
  return StatusOf(*map);
}

Error MeshNode::Start(const Scope& scope) {
  ControlClientOptions co;
  co.control_url = opts_.node.control_url;
  co.hostname = opts_.node.hostname;
  co.auth_key = opts_.node.auth_key;
  co.ephemeral = opts_.node.ephemeral;
  co.state_dir = opts_.node.state_dir;
  co.ca_file = opts_.ca_file;
  co.logf = opts_.node.logf;
  auto control = ControlClient::Create(std::move(co));
  if (!control.ok()) return control.error();
  control_ = std::move(*control);

  if (Error e = control_->Register(scope)) return e;
  if (Error e = control_->StartMapPoll([this](const NetMap& m) { ApplyNetMap(m); })) return e;
  auto first = control_->WaitNetMap(scope);
  if (!first.ok()) return Error::Wrap(first.error(), "network map");
  {
    std::lock_guard lock(map_mu_);
    if (!map_) map_ = *first;
  }

  int home = ChooseHomeRegion(first->derp_map);
  if (home == 0) return Error::New("the control server's DERP map has no usable region");

  derp::TransportConfig dc;
  dc.private_key = derp::PrivateKey(control_->NodePrivateKey().span());
  dc.ca_file = opts_.ca_file;
  dc.app_name = "kiv-client";
  // Datagrams arrive on DERP reader threads; WireGuard lives on the stack's loop.
  auto plane_slot = std::make_shared<std::atomic<DataPlane*>>(nullptr);
  dc.on_datagram = [plane_slot](const derp::Key&, int region, std::vector<uint8_t> datagram) {
    netstack::Stack::Get().loop().Post([plane_slot, region, d = std::move(datagram)] {
      if (DataPlane* dp = plane_slot->load()) dp->DeliverDatagram(d, derp::DerpTransport::Endpoint(region));
    });
  };
  derp_ = std::make_unique<derp::DerpTransport>(std::move(dc));
  derp_->SetDerpMap(ToDerpMap(first->derp_map));
  derp_->SetHomeRegion(home);
  wg_transport_ = std::make_unique<derp::WireguardTransport>(*derp_);

  auto left = scope.Remaining().value_or(std::chrono::duration_cast<Clock::duration>(10s));
  if (!derp_->WaitConnected(home, std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
    if (scope.Done()) return scope.Err();
    return Error::New("DERP region " + std::to_string(home) + " unreachable");
  }
  if (Error e = control_->SetPreferredDERP(scope, home)) Log("report home DERP region: " + e.message());

  DataPlaneOptions dp;
  dp.private_key = control_->NodePrivateKey();
  for (const auto& a : first->self.addresses) dp.addresses.push_back(StripPrefix(a));
  dp.udp_listen = "";
  dp.transport = wg_transport_.get();
  auto plane = DataPlane::Start(std::move(dp));
  if (!plane.ok()) return Error::Wrap(plane.error(), "data plane");
  data_plane_ = std::move(*plane);
  plane_slot->store(data_plane_.get());
  plane_slot_ = plane_slot;

  std::optional<NetMap> current = CurrentNetMap();
  if (current) ApplyNetMap(*current);
  Log("joined as " + first->self.name + " with home DERP region " + std::to_string(home));
  return Error();
}

void MeshNode::ApplyNetMap(const NetMap& map) {
  std::lock_guard lock(map_mu_);
  map_ = map;
  if (!data_plane_ || !derp_) return;
  const int home = derp_->HomeRegion();
  std::map<crypto::PublicKey, std::string> wanted;
  for (const auto& p : map.peers) {
    if (p.expired) continue;
    // Peers without a home region still hear us on ours and answer there.
    wanted[p.node_key] = derp::DerpTransport::Endpoint(p.home_derp != 0 ? p.home_derp : home);
  }
  for (auto it = applied_peers_.begin(); it != applied_peers_.end();) {
    if (!wanted.count(it->first)) {
      data_plane_->RemovePeer(it->first);
      it = applied_peers_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : map.peers) {
    auto w = wanted.find(p.node_key);
    if (w == wanted.end()) continue;
    auto have = applied_peers_.find(p.node_key);
    if (have != applied_peers_.end() && have->second == w->second) continue;
    if (Error e = data_plane_->AddPeer(p.node_key, p.allowed_ips, w->second)) {
      Log("add peer " + p.name + ": " + e.message());
      continue;
    }
    applied_peers_[p.node_key] = w->second;
  }
}

std::optional<NetMap> MeshNode::CurrentNetMap() const {
  std::lock_guard lock(map_mu_);
  return map_;
}

Result<std::unique_ptr<Conn>> MeshNode::Dial(const Scope& scope, std::string_view network,
                                                std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("dial " + std::string(network) + ": unsupported network");
  }
  {
    std::lock_guard lock(up_mu_);
    if (!started_ || closed_) return Error::New("dial " + std::string(address) + ": node is not up");
  }
  const std::string host = HostOf(address);
  auto map = CurrentNetMap();
  const TailnetNode* peer = nullptr;
  if (map) {
    for (const auto& p : map->peers) {
      for (const auto& a : p.addresses) {
        if (SameAddress(StripPrefix(a), host)) peer = &p;
      }
      if (peer) break;
    }
  }
  const std::string what = "dial " + std::string(address);
  if (!peer) return Error::New(what + ": no tailnet peer has address " + host);
  if (peer->online.has_value() && !*peer->online) return Error::New(what + ": peer " + peer->hostname + " is offline");
  if (peer->expired) return Error::New(what + ": peer " + peer->hostname + " has an expired key");

  const int region = peer->home_derp != 0 ? peer->home_derp : derp_->HomeRegion();
  auto wait = std::min<Clock::duration>(scope.Remaining().value_or(10s), 10s);
  if (!derp_->WaitConnected(region, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
    if (scope.Done()) return Error::Wrap(scope.Err(), what);
    return Error::New(what + ": DERP region " + std::to_string(region) + " unreachable");
  }
  auto conn = data_plane_->Dial(scope, network, address);
  if (conn.ok()) return conn;
  auto stats = data_plane_->GetPeerStats(peer->node_key);
  if (stats && !stats->handshake_done) {
    return Error::WithCause(what + ": no WireGuard handshake with " + peer->hostname + " (" + conn.error().message() + ")",
                            conn.error());
  }
  return conn;
}

Result<std::unique_ptr<netstack::TcpListener>> MeshNode::Listen(uint16_t port) {
  std::lock_guard lock(up_mu_);
  if (!started_ || closed_) return Error::New("listen: node is not up");
  return data_plane_->Listen(port);
}

Error MeshNode::Close() {
  std::lock_guard lock(up_mu_);
  if (closed_) return Error();
  closed_ = true;
  if (control_) control_->Close();  // an ephemeral node logs out here
  if (derp_) derp_->Close();        // no datagram arrives after this
  if (plane_slot_) plane_slot_->store(nullptr);
  if (data_plane_) {
    // Datagrams posted before the slot was cleared may still run; they see nullptr.
    netstack::Stack::Get().loop().RunSync([] {});
    data_plane_->Close();
  }
  return Error();
}

std::unique_ptr<Node> NewTailnetNode(NodeOptions options) {
  MeshNodeOptions o;
  o.node = std::move(options);
  return std::make_unique<MeshNode>(std::move(o));
}

}  // namespace kiv::mesh
