// A node's data plane: its WireGuard device, its network interface on the
// shared lwIP stack and the transport beneath WireGuard, all driven by the
// stack's one loop thread (see stack.h). It dials and accepts TCP through
// the tunnel; the control plane feeds it peers.
//
//   app threads --Dial/Listen/Conn calls--> loop thread:
//     TCP (lwIP) -> Interface -> Device::SendPacket -> Transport::Send (UDP)
//     UDP socket -> Device::HandleDatagram -> on_packet -> Interface::Input -> TCP
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"
#include "mesh/crypto/key.h"
#include "mesh/netstack/tcp_listener.h"
#include "mesh/wireguard/device.h"

namespace kiv::mesh {

class UdpTransport;
namespace netstack {
class Interface;
}

struct DataPlaneOptions {
  crypto::PrivateKey private_key;
  // The node's own tailnet addresses ("100.64.0.1", "fd7a:115c:a1e0::1").
  std::vector<std::string> addresses;
  size_t mtu = 1280;
  // Where the built-in UDP transport listens ("0.0.0.0:0", "127.0.0.1:0",
  // "[::]:41641"). Empty when `transport` is given instead.
  std::string udp_listen = "0.0.0.0:0";
  // Another transport (DERP, a multiplexer): not owned, must outlive the
  // data plane, called on the loop thread. It hands arriving datagrams to
  // DeliverDatagram.
  wireguard::Transport* transport = nullptr;
  // While a packet waits for a first session, the handshake is retried this
  // often, this many times, before the usual five-second pace: a dial then
  // gets through as soon as the peer has heard of us.
  std::chrono::milliseconds quick_handshake_retry{1000};
  int quick_handshake_retries = 9;
};

class DataPlane final : public Dialer {
 public:
  // Any thread but the loop's.
  static Result<std::unique_ptr<DataPlane>> Start(DataPlaneOptions options);
  ~DataPlane() override;
  DataPlane(const DataPlane&) = delete;
  DataPlane& operator=(const DataPlane&) = delete;

  // Any thread but the loop's. allowed_ips are prefixes ("100.64.0.2/32");
  // the endpoint is the transport's ("udp:10.0.0.2:51820") or empty until
  // the peer reaches us first.
  Error AddPeer(const crypto::PublicKey& peer, const std::vector<std::string>& allowed_ips, std::string endpoint);
  void RemovePeer(const crypto::PublicKey& peer);
  // Any thread but the loop's: the peer has left the path named by endpoint.
  void ForgetPeerEndpoint(const crypto::PublicKey& peer, const std::string& endpoint);
  // The same, on the loop thread.
  void ForgetPeerEndpointOnLoop(const crypto::PublicKey& peer, const std::string& endpoint);
  std::optional<wireguard::PeerStats> GetPeerStats(const crypto::PublicKey& peer);

  // A TCP connection to "ip:port" / "[v6]:port" through the tunnel; a
  // handshake starts when needed. Fails when the scope ends first.
  Result<std::unique_ptr<Conn>> Dial(const Scope& scope, std::string_view network, std::string_view address);
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override {
    return Dial(scope, network, address);
  }
  // Listens on the port (0: any) on each of the node's addresses.
  Result<std::unique_ptr<netstack::TcpListener>> Listen(uint16_t port);

  // Loop thread: a datagram from an external transport.
  void DeliverDatagram(std::span<const uint8_t> datagram, const std::string& from_endpoint);
  // Any thread (e.g. a DERP reader): queues the datagram for the loop.
  // Datagrams still queued when the data plane closes are dropped.
  void PostDatagram(std::vector<uint8_t> datagram, std::string from_endpoint);

  const crypto::PublicKey& public_key() const { return public_key_; }
  // Any thread: when an IP packet last went into or came out of the tunnel
  // (WireGuard's own handshakes and keepalives do not count); the start
  // until then.
  std::chrono::steady_clock::time_point LastActivity() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_activity_->load(std::memory_order_relaxed)));
  }
  // The built-in UDP transport's endpoint ("udp:127.0.0.1:40123"); empty
  // with an external transport.
  const std::string& udp_endpoint() const { return udp_endpoint_; }

  // Resets connections, stops listeners, drops the device. Idempotent.
  void Close();

 private:
  DataPlane() = default;

  crypto::PublicKey public_key_;
  std::string udp_endpoint_;
  // Loop thread only once started.
  std::unique_ptr<UdpTransport> udp_;
  std::unique_ptr<wireguard::Device> device_;
  std::shared_ptr<netstack::Interface> iface_;
  uint64_t hook_ = 0;
  bool closed_ = false;
  // steady_clock ticks, shared with the packet callbacks.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> last_activity_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
          std::chrono::steady_clock::now().time_since_epoch().count());
  // Loop thread: this, until Close; lets queued work find out it is too late.
  std::shared_ptr<DataPlane*> self_ = std::make_shared<DataPlane*>(this);
};

}  // namespace kiv::mesh
