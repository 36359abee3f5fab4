// The diagnostic lines a node prints about a peer's path when mesh debugging
// is on, e.g. "path to 100.64.0.2 now direct 10.1.0.2:41641, rtt 0.4 ms".
#pragma once

#include <string>
#include <string_view>

#include "mesh/disco/peer_path.h"

namespace kiv::mesh::disco {

// peer_ip names the peer (its tailnet address); derp_region is where its
// packets go when they take the relay.
std::string DescribePathEvent(std::string_view peer_ip, const PathEvent& event, int derp_region);

}  // namespace kiv::mesh::disco
