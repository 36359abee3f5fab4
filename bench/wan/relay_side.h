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
#include "mesh/mesh_node.h"
#include "support/mesh_join.h"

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

}  // namespace kiv::bench
