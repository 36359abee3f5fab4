// Plain UDP beneath WireGuard, as a `wg` interface's listen port: one
// non-blocking socket watched by the mesh loop. Endpoints are written
// "udp:1.2.3.4:51820" or "udp:[fd00::1]:51820".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "mesh/loop.h"
#include "mesh/wireguard/device.h"

namespace kiv::mesh {

class UdpTransport final : public wireguard::Transport {
 public:
  using DatagramFn = std::function<void(std::span<const uint8_t> datagram, const std::string& from_endpoint)>;

  // Binds "ip:port" ("127.0.0.1:0", "0.0.0.0:51820", "[::]:0"; port 0 picks one).
  static Result<std::unique_ptr<UdpTransport>> Bind(Loop& loop, std::string_view listen_address);
  // Loop thread, or before Start.
  ~UdpTransport() override;

  // Loop thread: delivers every datagram that arrives from now on.
  void Start(DatagramFn on_datagram);
  // Loop thread. Datagrams to unparsable endpoints, or that the socket
  // cannot take right now, are dropped: WireGuard retransmits what matters.
  void Send(const crypto::PublicKey& peer, const std::string& endpoint, std::span<const uint8_t> datagram) override;

  // "udp:127.0.0.1:40123"
  const std::string& LocalEndpoint() const { return local_endpoint_; }
  uint16_t Port() const { return port_; }
  // Bound to an IPv6 address ("[::]"): sends IPv6, and IPv4 as mapped addresses.
  bool DualStack() const { return family_ == AF_INET6; }

  // "udp:" + address, or an error when address is not a literal "ip:port".
  static Result<std::string> EndpointFor(std::string_view address);

 private:
  UdpTransport(Loop& loop, int fd) : loop_(loop), fd_(fd) {}
  void OnReadable();
  const std::string& EndpointText(const sockaddr_storage& from, socklen_t len);

  Loop& loop_;
  int fd_;
  int family_ = AF_INET;
  uint16_t port_ = 0;
  std::string local_endpoint_;
  bool watching_ = false;
  DatagramFn on_datagram_;
  // Loop thread: parsed endpoints, and the text of recent senders, so the
  // data path neither parses nor formats per packet.
  std::unordered_map<std::string, std::pair<sockaddr_storage, socklen_t>> to_addr_;
  std::unordered_map<std::string, std::string> from_text_;  // raw sockaddr bytes -> endpoint
  std::vector<std::vector<uint8_t>> rx_bufs_;
};

}  // namespace kiv::mesh
