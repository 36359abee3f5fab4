// Where the bridge gets its list of cameras in discovery mode. The Headscale
// registry is one such source; the bridge only needs DiscoverCameras.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kiv::webui {

// One camera entry of /api/cameras, written as {"name":...,"ip":...}.
struct CameraEntry {
  std::string name;
  std::string ip;
};

class CameraLister {
 public:
  virtual ~CameraLister() = default;
  // The cameras in the source's order, or why they could not be listed.
  virtual Result<std::vector<CameraEntry>> DiscoverCameras() = 0;
};

// Wraps any registry whose DiscoverCameras gives a Result of a vector of
// records with Name and IP, such as the Headscale registry client.
template <class Registry>
class RegistryLister final : public CameraLister {
 public:
  explicit RegistryLister(Registry& registry) : registry_(registry) {}
  Result<std::vector<CameraEntry>> DiscoverCameras() override {
    auto found = registry_.DiscoverCameras();
    if (!found.ok()) return found.error();
    std::vector<CameraEntry> out;
    out.reserve(found->size());
    for (const auto& c : *found) out.push_back(CameraEntry{c.name, c.ip});
    return out;
  }

 private:
  Registry& registry_;
};

}  // namespace kiv::webui
