// Measuring the relay regions the way stock clients do before they choose a
// home: a STUN binding request over UDP to each region's node, and, where
// UDP gets no answer, the time of an HTTPS GET /derp/latency-check on the
// relay's own port. Every region is measured at once, within one short
// budget; regions marked Avoid or NoMeasureNoHome are never measured.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/scope.h"
#include "mesh/tailcfg/derp_map.h"

namespace kiv::mesh::netcheck {

struct ProbeOptions {
  // The whole measurement ends within this.
  Clock::duration budget = std::chrono::milliseconds(250);
  // A region's STUN request is sent again (to its next node) this often.
  Clock::duration stun_retry = std::chrono::milliseconds(100);
  std::string ca_file;  // extra trust anchors for the HTTPS check
  bool stun = true;
  bool https = true;
};

struct Report {
  // Regions that answered, with the lower of their STUN and HTTPS times.
  std::map<int, Clock::duration> latency;
  std::map<int, Clock::duration> stun_latency;  // STUN answers only
  bool udp = false;                             // any STUN answer came back
  // Our address as the first STUN answer saw it ("203.0.113.7:41641").
  std::optional<std::string> global_v4;
};

Report Measure(const Scope& scope, const DerpMap& map, const ProbeOptions& opts);

// Home choice: the lowest latency among the regions that answered and may be
// home. The current home is kept while it still answers unless the best is
// both 10 ms and a third faster (so home does not flap), and so is one that
// went unmeasured while its connection is up; 0 when nothing answered and
// there is no current home.
inline constexpr auto kHomeAbsoluteGain = std::chrono::milliseconds(10);
int ChooseHome(const DerpMap& map, const Report& report, int current_home, bool current_connected = false);

}  // namespace kiv::mesh::netcheck
