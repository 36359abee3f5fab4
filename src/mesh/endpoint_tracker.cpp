#include "mesh/endpoint_tracker.h"

#include <algorithm>
#include <set>

namespace kiv::mesh {

std::vector<OwnEndpoint> EndpointTracker::Update(Clock::time_point now, const std::vector<OwnEndpoint>& found) {
  const auto until = now + lifetime_;
  // Seen again: remembered from now on. Then what has expired goes, and
  // only then are new ones added, so that the room the expired ones leave
  // is there for them.
  for (const auto& e : found) {
    auto ip = by_ip_.find(e.addr.ip);
    if (ip == by_ip_.end()) continue;
    if (auto it = ip->second.find(e); it != ip->second.end()) it->second = until;
  }
  for (auto ip = by_ip_.begin(); ip != by_ip_.end();) {
    std::erase_if(ip->second, [&](const auto& entry) { return now > entry.second; });
    ip = ip->second.empty() ? by_ip_.erase(ip) : std::next(ip);
  }
  for (const auto& e : found) {
    auto& entries = by_ip_[e.addr.ip];
    entries.emplace(e, until);
    while (entries.size() > kMaxPerAddress) {
      auto oldest = std::min_element(entries.begin(), entries.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      entries.erase(oldest);
    }
  }
  std::vector<OwnEndpoint> out = found;
  std::set<disco::AddrPort> listed;
  for (const auto& e : found) listed.insert(e.addr);
  // Oldest last, so that a list of remembered endpoints reads newest first.
  std::vector<std::pair<Clock::time_point, OwnEndpoint>> remembered;
  for (const auto& [ip, entries] : by_ip_) {
    for (const auto& [e, t] : entries) {
      if (!listed.count(e.addr)) remembered.emplace_back(t, e);
    }
  }
  std::stable_sort(remembered.begin(), remembered.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [t, e] : remembered) {
    if (listed.insert(e.addr).second) out.push_back(e);
  }
  return out;
}

}  // namespace kiv::mesh
