// The host's interface addresses a peer may reach us on: the local
// endpoints (type 1) we report next to the STUN one.
//
// Only interfaces that are up, and no address a peer could reach only
// through a tunnel that already is a tailnet: the tailnet's own ranges
// (100.64.0.0/10, fd7a:115c:a1e0::/48) on a point-to-point or other
// non-broadcast interface belong to a WireGuard or Tailscale interface
// (another tailnet client on the host, a VPN), and a peer that picked such
// an address would send our WireGuard inside that tunnel: encrypted twice,
// fragmented at its MTU and through its buffers. 100.64.0.0/10 on a
// broadcast LAN is a carrier-grade NAT network and stays. The Tailscale
// IPv6 range is never a LAN.
#pragma once

#include <string>
#include <vector>

namespace kiv::mesh::netcheck {

struct InterfaceAddress {
  std::string interface;  // "eth0"
  unsigned flags = 0;     // IFF_UP, IFF_BROADCAST, IFF_POINTOPOINT, IFF_LOOPBACK
  std::string ip;         // "10.0.0.2", "2001:db8::1"
};

// The addresses of all that may be offered, in the order given.
std::vector<std::string> LocalEndpointAddresses(const std::vector<InterfaceAddress>& all);

// The same over this host's interfaces (getifaddrs).
std::vector<std::string> LocalEndpointAddresses();

}  // namespace kiv::mesh::netcheck
