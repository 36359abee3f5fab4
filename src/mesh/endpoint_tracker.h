// Our own endpoints as we advertise them, and the memory that keeps a
// flapping STUN result from churning that list: every endpoint a STUN round
// found stays advertised for a while after it was last seen (5 min 10 s,
// a little longer than the longest gap between full measurements), at most
// six per IP address, the oldest going first. Local interface addresses are
// not remembered: the host's list of them is always complete.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "mesh/disco/addr_port.h"

namespace kiv::mesh {

// One of our own endpoints as reported to the control server.
struct OwnEndpoint {
  // Values of tailcfg.EndpointType.
  static constexpr int kLocal = 1;
  static constexpr int kStun = 2;
  static constexpr int kStun4LocalPort = 4;  // the STUN IPv4 address with our fixed local port

  disco::AddrPort addr;
  int type = 0;
  auto operator<=>(const OwnEndpoint&) const = default;
};

class EndpointTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultLifetime = std::chrono::minutes(5) + std::chrono::seconds(10);
  static constexpr size_t kMaxPerAddress = 6;

  explicit EndpointTracker(Clock::duration lifetime = kDefaultLifetime) : lifetime_(lifetime) {}

  // Takes the endpoints found now and gives them, in their order, followed
  // by those found earlier that have not expired yet.
  std::vector<OwnEndpoint> Update(Clock::time_point now, const std::vector<OwnEndpoint>& found);

 private:
  Clock::duration lifetime_;
  // By IP address: each endpoint and until when it is advertised.
  std::map<wireguard::IpAddress, std::map<OwnEndpoint, Clock::time_point>> by_ip_;
};

}  // namespace kiv::mesh
