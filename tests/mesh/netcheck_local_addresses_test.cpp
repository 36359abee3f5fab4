#include "mesh/netcheck/local_addresses.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace kiv::mesh::netcheck {
namespace {

constexpr unsigned kLan = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
// As Linux shows a WireGuard interface (kernel module or wireguard-go's TUN).
constexpr unsigned kTunnel = IFF_UP | IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;

TEST(LocalEndpointAddresses, OffersReachableAddressesOnly) {
  struct Case {
    const char* name;
    InterfaceAddress address;
    bool offered;
  };
  const Case cases[] = {
      {"LAN IPv4", {"eth0", kLan, "10.2.0.2"}, true},
      {"LAN IPv6", {"eth0", kLan, "2001:db8::2"}, true},
      {"carrier-grade NAT LAN", {"wwan0", kLan, "100.72.1.9"}, true},
      {"VPN outside the tailnet range", {"tun0", kTunnel, "10.8.0.6"}, true},
      {"another WireGuard tunnel's tailnet address", {"wg0", kTunnel, "100.64.204.2"}, false},
      {"top of 100.64.0.0/10 on a tunnel", {"tailscale0", kTunnel, "100.127.255.254"}, false},
      {"just above 100.64.0.0/10 on a tunnel", {"tun1", kTunnel, "100.128.0.1"}, true},
      {"tunnel without flags of its own", {"wg1", IFF_UP, "100.100.10.1"}, false},
      {"Tailscale IPv6 range on a tunnel", {"tailscale0", kTunnel, "fd7a:115c:a1e0::1"}, false},
      {"Tailscale IPv6 range on a LAN", {"eth0", kLan, "fd7a:115c:a1e0:ab12::5"}, false},
      {"interface down", {"eth1", IFF_BROADCAST, "192.168.1.5"}, false},
      {"loopback interface", {"lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1"}, false},
      {"IPv6 loopback", {"lo", IFF_UP | IFF_LOOPBACK, "::1"}, false},
      {"IPv4 link-local", {"eth0", kLan, "169.254.3.3"}, false},
      {"IPv6 link-local", {"eth0", kLan, "fe80::1"}, false},
  };
  for (const auto& c : cases) {
    auto got = LocalEndpointAddresses(std::vector<InterfaceAddress>{c.address});
    EXPECT_EQ(!got.empty(), c.offered) << c.name << ": " << c.address.ip;
  }
}

TEST(LocalEndpointAddresses, KeepsTheOrderOfTheRest) {
  // The kwg0 and lo entries sit between kept ones, so a result that was sorted or grouped by
  // interface would not match.
  auto got = LocalEndpointAddresses({{"eth0", kLan, "10.2.0.2"},
                                     {"kwg0", kTunnel, "100.64.204.2"},
                                     {"eth0", kLan, "2001:db8::2"},
                                     {"lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
                                     {"eth1", kLan, "192.168.7.1"}});
  EXPECT_EQ(got, (std::vector<std::string>{"10.2.0.2", "2001:db8::2", "192.168.7.1"}));
}

}  // namespace
}  // namespace kiv::mesh::netcheck
