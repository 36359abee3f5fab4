/*
 * Converts endpoints between text, wire bytes and AddrPort values, keeping no state. Parse and
 * ReadWire both pass the address through Unmap, and WriteWire puts the mapped prefix back, so an
 * IPv4 endpoint survives the round trip and compares equal whichever way it came in.
 */
#include "mesh/disco/addr_port.h"

#include <algorithm>
#include <charconv>

namespace kiv::mesh::disco {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

wireguard::IpAddress Unmap(const wireguard::IpAddress& ip) {
  if (!ip.v6 || !std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin())) return ip;
  wireguard::IpAddress v4;
  std::copy_n(ip.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

}  // namespace

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before text[close + 1] is read, so "[fd00::1]" with nothing after the
    // bracket is refused, not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" yields
  // 80 but is refused. Port 0 passes; 65536 would fit unsigned but be cut to 0 by the cast below.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  auto ip = wireguard::IpAddress::Parse(host);
  if (!ip) return std::nullopt;
  return AddrPort{Unmap(*ip), static_cast<uint16_t>(port)};
}

std::string AddrPort::ToString() const {
  std::string host = ip.ToString();
  if (ip.v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void AddrPort::WriteWire(std::span<uint8_t, kWireSize> out) const {
  if (ip.v6) {
    std::copy_n(ip.bytes.begin(), 16, out.begin());
  } else {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), out.begin());
    std::copy_n(ip.bytes.begin(), 4, out.begin() + 12);
  }
  out[16] = static_cast<uint8_t>(port >> 8);
  out[17] = static_cast<uint8_t>(port);
}

AddrPort AddrPort::ReadWire(std::span<const uint8_t, kWireSize> in) {
  wireguard::IpAddress ip;
  ip.v6 = true;
  std::copy_n(in.begin(), 16, ip.bytes.begin());
  return AddrPort{Unmap(ip), static_cast<uint16_t>((in[16] << 8) | in[17])};
}

AddrPort DerpMagicAddr(uint16_t region) {
  AddrPort a;
  a.ip.bytes = {127, 3, 3, 40};
  a.port = region;
  return a;
}

}  // namespace kiv::mesh::disco
