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

// The names this machine goes by on its own network.
struct MachineNames {
  std::string host_name;       // the system's host name ("vm")
  std::string canonical_name;  // its fully qualified name ("vm.lan"); may be empty
};

class RequestGuard {
 public:
  // own_host_names: the names this machine answers to besides loopback
  // names and IP literals. The system's host name is added at once; its
  // fully qualified name is looked up once per process in the background
  // and counts from the moment it is known.
  explicit RequestGuard(std::vector<std::string> own_host_names = {});
  // The same with this machine's names given rather than looked up.
  RequestGuard(std::vector<std::string> own_host_names, const MachineNames& machine);

  // The text of the 403 reply for a refused request; nullopt when it may pass.
  std::optional<std::string> Check(const HttpRequest& req) const;

  // Exposed for tests.
  bool HostAllowed(std::string_view host_header) const;
  static bool CrossSite(const HttpRequest& req);

  struct Lookup;

 private:
  bool Known(const std::string& name) const;

  std::vector<std::string> names_;  // lower case, no trailing dot
  const Lookup* lookup_ = nullptr;  // the system's looked-up names; they count once the lookup is done
};

// The system's host name and, through the resolver (getaddrinfo with
// AI_CANONNAME), its fully qualified name. Blocks for as long as the
// resolver takes.
MachineNames LookUpMachineNames();

}  // namespace kiv::webui
