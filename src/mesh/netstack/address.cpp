/*
 * Converts between text and lwIP addresses. ParseEndpoint checks the network name, splits the
 * address at its last colon, strips brackets, reads the port and leaves the host to ParseIp; a
 * failure comes back as an error that names the offending text. The two ToString functions go the
 * other way, with brackets around IPv6 when a port follows.
 */
#include "mesh/netstack/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "common/quote.h"

namespace kiv::mesh::netstack {

Result<ip_addr_t> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  ip_addr_t ip;
  std::memset(&ip, 0, sizeof ip);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V4);
    // Both sides hold network byte order, so the bytes are copied without a swap.
    std::memcpy(&ip_2_ip4(&ip)->addr, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&ip)->addr, &a6, 16);
    return ip;
  }
  return Error::New("invalid IP address " + Quote(text));
}

Result<Endpoint> ParseEndpoint(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("unknown network " + Quote(network));
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  // Brackets are what tells the port from an IPv6 group: [fd7a::1]:80 gives fd7a::1 and 80, while
  // fd7a::1:80 is refused because colons remain in the host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New("address " + std::string(address) + ": too many colons in address");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so 80x is caught by comparing end; 70000 fits an
  // unsigned and needs the explicit limit.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error::New("address " + std::string(address) + ": invalid port");
  }
  auto ip = ParseIp(host);
  if (!ip.ok()) return Error::Wrap(ip.error(), "address " + std::string(address));
  bool v6 = IP_IS_V6_VAL(*ip);
  if ((network == "tcp4" && v6) || (network == "tcp6" && !v6)) {
    return Error::New("address " + std::string(address) + ": wrong address family for " + std::string(network));
  }
  return Endpoint{*ip, static_cast<uint16_t>(port)};
}

std::string IpToString(const ip_addr_t& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IP_IS_V6_VAL(ip)) {
    inet_ntop(AF_INET6, ip_2_ip6(&ip)->addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &ip_2_ip4(&ip)->addr, buf, sizeof buf);
  }
  return buf;
}

std::string EndpointToString(const ip_addr_t& ip, uint16_t port) {
  if (IP_IS_V6_VAL(ip)) return "[" + IpToString(ip) + "]:" + std::to_string(port);
  return IpToString(ip) + ":" + std::to_string(port);
}

}  // namespace kiv::mesh::netstack
