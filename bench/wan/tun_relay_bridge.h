// The kernel's TCP through a DERP relay, for the WAN benchmarks' baseline: a
// TUN device in a namespace whose IP packets are sealed by our WireGuard
// device and carried as DERP packets to one peer key through one relay
// region, with our node's own DERP transport (its send queue and pacer).
// Two bridges, one per namespace, make a path that differs from two of our
// nodes on the same relay only in the TCP inside: the kernel's in place of
// lwIP and our congestion controller. Bench-only; needs root (TUN devices,
// namespaces).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "mesh/crypto/key.h"
#include "mesh/derp/derp_map.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/derp/wireguard_transport.h"
#include "mesh/wireguard/device.h"

namespace kiv::bench {

struct TunRelayBridgeOptions {
  std::string netns;         // a name under /var/run/netns
  std::string ifname;        // the TUN device made there (at most 15 characters)
  std::string address;       // its IPv4 address ("100.64.210.1")
  std::string peer_address;  // the other bridge's; the device routes only it
  int mtu = 1280;            // our node's tunnel MTU, so the kernel picks our MSS
  mesh::crypto::PrivateKey key;   // WireGuard static key and DERP node key
  mesh::crypto::PublicKey peer;   // the other bridge's
  mesh::derp::DerpMap derp_map;
  int region = 0;            // the region both bridges are homed in
  std::string ca_file;       // the relay's trust anchor
};

class TunRelayBridge {
 public:
  // Opens the device, logs in at the relay and waits for that login.
  static Result<std::unique_ptr<TunRelayBridge>> Start(TunRelayBridgeOptions options);
  ~TunRelayBridge();
  TunRelayBridge(const TunRelayBridge&) = delete;
  TunRelayBridge& operator=(const TunRelayBridge&) = delete;

  // The DERP transport's counters (its send queue's drops and waits).
  mesh::derp::TransportStats RelayStats() const { return derp_->Stats(); }
  // IP packets read from the device (sent) and written to it (received).
  uint64_t packets_in() const { return packets_in_; }
  uint64_t packets_out() const { return packets_out_; }

 private:
  explicit TunRelayBridge(TunRelayBridgeOptions options) : options_(std::move(options)) {}
  // Reads the device and runs the WireGuard timers until stopped.
  void Pump();
  void DeliverToDevice(std::span<const uint8_t> ip_packet);

  TunRelayBridgeOptions options_;
  int tun_fd_ = -1;
  int stop_fd_ = -1;
  std::unique_ptr<mesh::derp::DerpTransport> derp_;
  std::unique_ptr<mesh::derp::WireguardTransport> wg_transport_;
  std::mutex device_mu_;  // the device is single-threaded: the pump and the DERP readers take turns
  std::unique_ptr<mesh::wireguard::Device> device_;
  std::thread pump_;
  std::atomic<uint64_t> packets_in_{0}, packets_out_{0};
};

}  // namespace kiv::bench
