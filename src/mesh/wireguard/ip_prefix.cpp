/*
 * Converts address and prefix text to bytes and back, matches addresses against prefixes, and
 * reads addresses and length from raw IP headers. Text and packets both end up as a family flag
 * plus network-order bytes, so an address taken from a packet can be compared directly with a
 * parsed prefix. Bad input gives nullopt.
 */
#include "mesh/wireguard/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace kiv::mesh::wireguard {

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddress ip;
  if (s.find(':') != std::string::npos) {
    ip.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddress::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  IpPrefix prefix = Host(*ip);
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end check rejects trailing text such as "24x". prefix.bits still holds the family's full
    // length from Host, so "/33" fails for IPv4.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 || bits > prefix.bits) {
      return std::nullopt;
    }
    prefix.bits = bits;
  }
  return prefix;
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  if (ip.v6 != address.v6) return false;
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (ip.bytes[i] != address.bytes[i]) return false;
  }
  // Besides whole-byte prefixes, this stops a /128 from reading bytes[16], past the array.
  if (rest == 0) return true;
  // For a /20, full is 2 and rest is 4, so the mask is 0xf0 on the third byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (address.bytes[full] & mask);
}

std::string IpPrefix::ToString() const { return address.ToString() + "/" + std::to_string(bits); }

std::optional<IpPacketInfo> ParseIpPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  IpPacketInfo info;
  switch (packet[0] >> 4) {
    case 4: {
      if (packet.size() < 20) return std::nullopt;
      size_t header = size_t{packet[0] & 15u} * 4;
      size_t total = size_t{packet[2]} << 8 | packet[3];
      // A buffer longer than total is accepted, so trailing padding is allowed and info.length
      // tells where the packet ends.
      if (header < 20 || total < header || total > packet.size()) return std::nullopt;
      std::copy_n(packet.begin() + 12, 4, info.source.bytes.begin());
      std::copy_n(packet.begin() + 16, 4, info.destination.bytes.begin());
      info.length = total;
      return info;
    }
    case 6: {
      if (packet.size() < 40) return std::nullopt;
      // The IPv6 length field leaves out the 40-byte header: a field of 60 means 100 bytes.
      size_t total = (size_t{packet[4]} << 8 | packet[5]) + 40;
      if (total > packet.size()) return std::nullopt;
      info.source.v6 = info.destination.v6 = true;
      std::copy_n(packet.begin() + 8, 16, info.source.bytes.begin());
      std::copy_n(packet.begin() + 24, 16, info.destination.bytes.begin());
      info.length = total;
      return info;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kiv::mesh::wireguard
