// A UDP endpoint, an IP address and port, as disco and the path logic speak
// of them: "1.2.3.4:41641" or "[fd00::1]:41641". IPv4-mapped IPv6 addresses
// are always stored as plain IPv4 so that one endpoint has one spelling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mesh/wireguard/ip_prefix.h"

namespace kiv::mesh::disco {

struct AddrPort {
  wireguard::IpAddress ip;
  uint16_t port = 0;

  // "ip:port" or "[ip6]:port"; nullopt for anything else.
  static std::optional<AddrPort> Parse(std::string_view text);
  std::string ToString() const;

  // The 18-byte wire form: the 16-byte address (IPv4 as ::ffff:a.b.c.d)
  // followed by the big-endian port.
  static constexpr size_t kWireSize = 18;
  void WriteWire(std::span<uint8_t, kWireSize> out) const;
  static AddrPort ReadWire(std::span<const uint8_t, kWireSize> in);

  bool IsV6LinkLocal() const { return ip.v6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80; }
  auto operator<=>(const AddrPort&) const = default;
};

// 127.3.3.40: the address that stands for "via DERP"; with the region id as
// port it is what a Pong over DERP reports as its source.
AddrPort DerpMagicAddr(uint16_t region);

}  // namespace kiv::mesh::disco
