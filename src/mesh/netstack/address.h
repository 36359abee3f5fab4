// Parsing "ip:port" / "[v6]:port" dial and listen addresses for the netstack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lwip/ip_addr.h"

namespace kiv::mesh::netstack {

struct Endpoint {
  ip_addr_t ip;
  uint16_t port = 0;
};

// Only literal addresses: the node has no resolver. network is "tcp",
// "tcp4" or "tcp6" and must agree with the address family.
Result<Endpoint> ParseEndpoint(std::string_view network, std::string_view address);
Result<ip_addr_t> ParseIp(std::string_view text);
std::string IpToString(const ip_addr_t& ip);
// "1.2.3.4:80" or "[fd7a::1]:80".
std::string EndpointToString(const ip_addr_t& ip, uint16_t port);

}  // namespace kiv::mesh::netstack
