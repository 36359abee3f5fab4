/*
 * Gathers the host's interface addresses and keeps those a peer may be offered. The overload
 * without arguments turns the getifaddrs list into plain InterfaceAddress records and passes them
 * to the other overload, which filters them through Offered and keeps their order. The filter
 * itself makes no query of the host.
 */
#include "mesh/netcheck/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace kiv::mesh::netcheck {

namespace {

bool Offered(const InterfaceAddress& a) {
  if ((a.flags & IFF_UP) == 0 || (a.flags & IFF_LOOPBACK) != 0) return false;
  const bool lan = (a.flags & IFF_BROADCAST) != 0 && (a.flags & IFF_POINTOPOINT) == 0;
  uint8_t b[16];
  if (::inet_pton(AF_INET, a.ip.c_str(), b) == 1) {
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;                  // link-local
    if (b[0] == 100 && (b[1] & 0xC0) == 64 && !lan) return false;  // 100.64.0.0/10 on a tunnel
    return true;
  }
  if (::inet_pton(AF_INET6, a.ip.c_str(), b) == 1) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kTailnet[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
    if (std::memcmp(b, kLoopback, 16) == 0) return false;
    if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
    if (std::memcmp(b, kTailnet, sizeof kTailnet) == 0) return false;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> LocalEndpointAddresses(const std::vector<InterfaceAddress>& all) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    if (Offered(a)) out.push_back(a.ip);
  }
  return out;
}

std::vector<std::string> LocalEndpointAddresses() {
  std::vector<InterfaceAddress> all;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry can come without an address, and reading its family would then dereference null.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    all.push_back({i->ifa_name ? i->ifa_name : "", i->ifa_flags, buf});
  }
  ::freeifaddrs(list);
  return LocalEndpointAddresses(all);
}

}  // namespace kiv::mesh::netcheck
