// Keeps web pages of other sites away from the bridge. The bridge listens on
// every interface and drives cameras, so two browser tricks are refused:
// a page elsewhere posting to it (cross-site requests that change things),
// and a page whose own name has been pointed at this machine reading from it
// (DNS rebinding). Plain clients (curl, scripts) send neither mark and pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webui/http_server.h"

namespace kiv::webui {

class RequestGuard {
 public:
  // own_host_names: the names this machine answers to besides loopback
  // names and IP literals; the system's host name is added.
  explicit RequestGuard(std::vector<std::string> own_host_names = {});

  // The text of the 403 reply for a refused request; nullopt when it may pass.
  std::optional<std::string> Check(const HttpRequest& req) const;

  // Exposed for tests.
  bool HostAllowed(std::string_view host_header) const;
  static bool CrossSite(const HttpRequest& req);

 private:
  std::vector<std::string> names_;  // lower case, no trailing dot
};

}  // namespace kiv::webui
