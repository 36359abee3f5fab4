// IP prefixes for cryptokey routing (a peer's allowed IPs) and the address
// fields of IP packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::mesh::wireguard {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;
  auto operator<=>(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress address;
  int bits = 0;  // 0..32 or 0..128

  // "100.64.0.2/32", "fd7a:115c:a1e0::2/128"; a bare address is a full-length prefix.
  static std::optional<IpPrefix> Parse(std::string_view text);
  static IpPrefix Host(const IpAddress& address) { return {address, address.v6 ? 128 : 32}; }
  bool Contains(const IpAddress& ip) const;
  std::string ToString() const;
  auto operator<=>(const IpPrefix&) const = default;
};

// The source and destination of an IP packet and the length the IP header
// claims for it; nullopt unless it is a well-formed IPv4 or IPv6 header that
// fits in the buffer.
struct IpPacketInfo {
  IpAddress source;
  IpAddress destination;
  size_t length = 0;
};
std::optional<IpPacketInfo> ParseIpPacket(std::span<const uint8_t> packet);

}  // namespace kiv::mesh::wireguard
