// One node's network interface on the shared lwIP stack (see stack.h): its
// own tailnet addresses, IP packets in from and out to WireGuard, outgoing
// TCP connections and listening sockets bound to this node alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"
#include "lwip/netif.h"
#include "mesh/netstack/tx_pacer.h"

namespace kiv::mesh::netstack {

class TcpStream;
class TcpListener;
struct ListenState;

struct InterfaceOptions {
  // The node's own addresses: at most one IPv4 and up to three IPv6.
  std::vector<std::string> addresses;
  // Tailscale's tunnel MTU; TCP derives its MSS from it.
  size_t mtu = 1280;
  // Loop thread: one IP packet leaving this interface. The bytes are valid
  // only during the call.
  std::function<void(std::span<const uint8_t> packet)> output;
};

class Interface {
 public:
  // Any thread but the loop's.
  static Result<std::shared_ptr<Interface>> Create(InterfaceOptions options);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Loop thread: one IP packet for this node (already authenticated by
  // WireGuard). Tailscale's own protocol (IP protocol 99) is dropped here.
  void Input(std::span<const uint8_t> packet);

  // Any thread but the loop's. address is a literal "ip:port" / "[v6]:port";
  // the attempt ends when the scope does.
  Result<std::unique_ptr<Conn>> Dial(const Scope& scope, std::string_view network, std::string_view address);
  // Listens on the port (0: any free one) on each of the node's addresses.
  Result<std::unique_ptr<TcpListener>> Listen(uint16_t port);
  // Resets every connection, stops every listener and takes the netif away.
  void Close();

  const std::vector<std::string>& addresses() const { return addresses_; }

  // Loop thread, for the connection and listener code.
  void Track(TcpStream* stream) { streams_.insert(stream); }
  void Untrack(TcpStream* stream) { streams_.erase(stream); }
  void Track(ListenState* listener) { listeners_.insert(listener); }
  void Untrack(ListenState* listener) { listeners_.erase(listener); }
  // Nothing waits in the pacer to leave.
  bool PacerIdle() const { return pacer_.queued_packets() == 0; }

 private:
  explicit Interface(InterfaceOptions options);
  static err_t InitNetif(struct netif* netif);
  static err_t Output4(struct netif* netif, struct pbuf* p, const ip4_addr_t* dest);
  static err_t Output6(struct netif* netif, struct pbuf* p, const ip6_addr_t* dest);
  void Emit(struct pbuf* p);
  void Send(std::span<const uint8_t> packet);
  // A packet leaves for WireGuard (after pacing, if paced).
  void Transmit(std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now);
  // Loop thread: the pacing rate from the connections' windows, queued
  // packets out as it allows; when the next one is due.
  std::optional<std::chrono::steady_clock::time_point> ReleasePaced();
  void UpdatePacingRate(std::chrono::steady_clock::time_point now);
  void CloseOnLoop();

  InterfaceOptions options_;
  std::vector<std::string> addresses_;
  // Loop thread only below.
  struct netif netif_ {};
  bool added_ = false;
  bool closed_ = false;
  ip_addr_t local4_{};
  ip_addr_t local6_{};
  bool has4_ = false, has6_ = false;
  std::vector<uint8_t> out_buf_;  // flattens the rare chained pbuf
  TxPacer pacer_;
  std::chrono::steady_clock::time_point rate_at_{};
  uint64_t hook_ = 0;
  std::unordered_set<TcpStream*> streams_;
  std::unordered_set<ListenState*> listeners_;
};

}  // namespace kiv::mesh::netstack
