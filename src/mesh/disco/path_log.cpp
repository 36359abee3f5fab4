/*
 * Turns one path event into a line of text, with the event's kind choosing the wording and the
 * data used.
 */
#include "mesh/disco/path_log.h"

#include <cstdio>

namespace kiv::mesh::disco {

std::string DescribePathEvent(std::string_view peer_ip, const PathEvent& event, int derp_region) {
  std::string head = "path to " + std::string(peer_ip);
  switch (event.kind) {
    case PathEvent::Kind::kDirect: {
      char rtt[32];
      std::snprintf(rtt, sizeof rtt, "%.1f", std::chrono::duration<double, std::milli>(event.rtt).count());
      return head + " now direct " + event.addr.ToString() + ", rtt " + rtt + " ms";
    }
    case PathEvent::Kind::kDerp:
      // The region comes from the caller, because PeerPath reports a kDerp event with an empty
      // address and round trip.
      return head + " now DERP region " + std::to_string(derp_region);
    case PathEvent::Kind::kPingTimedOut:
      return head + ": ping to " + event.addr.ToString() + " timed out";
  }
  return head;
}

}  // namespace kiv::mesh::disco
