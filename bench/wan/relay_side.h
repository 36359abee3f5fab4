// What both WAN benchmarks set up for the relay path: the lab's relay and
// control server inside the peer namespace (on the peer's end of the shaped
// link), nodes of ours joined relay-only, and a namespace's kernel counters.
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "control/control_server.h"
#include "derp/derp_server.h"
#include "interop_wireguard_go.h"
#include "lab_ca.h"
#include "mesh/crypto/x25519.h"
#include "mesh/mesh_node.h"
#include "support/mesh_join.h"
#include "tun_relay_bridge.h"

namespace kiv::bench {

// A counter of a namespace's kernel ("Tcp:"/"Udp:" in /proc/net/snmp,
// "TcpExt:" in /proc/net/netstat); 0 when absent.
inline double KernelCounter(const std::string& ns, const char* file, const char* table, const char* name) {
  std::string out;
  mesh::interop::Run({"ip", "netns", "exec", ns, "cat", file}, &out);
  std::istringstream in(out);
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind(table, 0) != 0) continue;
    std::istringstream hn(header), vn(values);
    std::string h, v;
    while (hn >> h && vn >> v) {
      if (h == name) return std::stod(v);
    }
  }
  return 0;
}

struct RelaySide {
  std::unique_ptr<kivlab::DerpServer> derp;
  std::unique_ptr<kivlab::ControlServer> control;
  std::string login, auth_key, ca_file;
  size_t relay_queue = 0;  // packets per client the relay queues

  // queue_depth 0: the relay's default (a stock relay's depth).
  bool Start(const std::string& peer_ns, const std::string& dir, size_t queue_depth = 0) {
    using mesh::interop::WireguardGoPeer;
    auto ca = kivlab::LabCa::Create();
    if (!ca.ok()) return false;
    ca_file = dir + "/ca.pem";
    if (ca->WriteCertFile(ca_file)) return false;
    auto cert = ca->IssueServerCert({WireguardGoPeer::kPeerVethIp});
    if (!cert.ok()) return false;
    return mesh::interop::InNetns(peer_ns, [&] {
      kivlab::DerpServerConfig dc;
      dc.listen_host = WireguardGoPeer::kPeerVethIp;
      dc.cert_pem = cert->cert_pem;
      dc.key_pem = cert->key_pem;
      if (queue_depth > 0) dc.send_queue_depth = queue_depth;
      relay_queue = dc.send_queue_depth;
      auto d = kivlab::DerpServer::Start(std::move(dc));
      if (!d.ok()) {
        std::fprintf(stderr, "relay: %s\n", d.error().message().c_str());
        return false;
      }
      derp = std::move(*d);
      kivlab::ControlServerConfig cc;
      cc.listen = std::string(WireguardGoPeer::kPeerVethIp) + ":0";
      cc.derp_map = kivlab::LabDerpMap(WireguardGoPeer::kPeerVethIp, derp->Port(), -1, 900);
      auto c = kivlab::ControlServer::Start(std::move(cc));
      if (!c.ok()) {
        std::fprintf(stderr, "control: %s\n", c.error().message().c_str());
        return false;
      }
      control = std::move(*c);
      login = control->URL();
      kivlab::PreAuthKeyOptions ko;
      ko.reusable = true;
      auth_key = control->CreatePreAuthKey(ko);
      return true;
    });
  }
  ~RelaySide() {
    if (control) control->Stop();
    if (derp) derp->Close();
  }
};

// A node of ours joined in the namespace, relay only: the nodes would
// otherwise find the direct path between the namespaces and leave the relay
// out of the measurement.
inline std::unique_ptr<mesh::MeshNode> JoinRelayOnly(const std::string& ns, const RelaySide& relay,
                                                     const std::string& name, const std::string& dir,
                                                     std::string* ipv4) {
  return mesh::interop::InNetns(ns, [&] {
    return test::JoinTailnet({relay.login, relay.auth_key, relay.ca_file}, name, dir, std::chrono::seconds(60), ipv4,
                             /*direct_paths=*/false);
  });
}

// The relay baseline's path: kernel TCP from bridge_client_ip in the client
// namespace to bridge_peer_ip in the peer namespace, through a TunRelayBridge
// in each, homed on the relay side's relay as our nodes are.
struct RelayBridges {
  static constexpr const char* kClientIp = "100.64.210.1";
  static constexpr const char* kPeerIp = "100.64.210.2";
  std::unique_ptr<TunRelayBridge> client, peer;

  bool Start(const RelaySide& relay, const std::string& client_ns, const std::string& peer_ns) {
    using mesh::interop::WireguardGoPeer;
    constexpr int kRegion = 900;
    auto client_key = mesh::crypto::X25519::GeneratePrivate();
    auto peer_key = mesh::crypto::X25519::GeneratePrivate();
    auto options = [&](const std::string& ns, const char* ifname, const char* ip, const char* peer_ip,
                       const mesh::crypto::PrivateKey& key, const mesh::crypto::PrivateKey& other) {
      TunRelayBridgeOptions o;
      o.netns = ns;
      o.ifname = ifname;
      o.address = ip;
      o.peer_address = peer_ip;
      o.key = key;
      o.peer = mesh::crypto::X25519::PublicFromPrivate(other);
      o.derp_map = kivlab::LabDerpMap(WireguardGoPeer::kPeerVethIp, relay.derp->Port(), -1, kRegion);
      o.region = kRegion;
      o.ca_file = relay.ca_file;
      return o;
    };
    auto p = TunRelayBridge::Start(options(peer_ns, "krelay-p", kPeerIp, kClientIp, peer_key, client_key));
    if (!p.ok()) {
      std::fprintf(stderr, "relay bridge (peer): %s\n", p.error().message().c_str());
      return false;
    }
    peer = std::move(*p);
    auto c = TunRelayBridge::Start(options(client_ns, "krelay-c", kClientIp, kPeerIp, client_key, peer_key));
    if (!c.ok()) {
      std::fprintf(stderr, "relay bridge (client): %s\n", c.error().message().c_str());
      return false;
    }
    client = std::move(*c);
    return true;
  }
  // Both bridges' DERP send-queue drops so far.
  uint64_t QueueDrops() const { return client->RelayStats().dropped + peer->RelayStats().dropped; }
};

}  // namespace kiv::bench
