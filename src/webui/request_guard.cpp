#include "webui/request_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <system_error>
#include <thread>

namespace kiv::webui {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NormalName(std::string_view name) {
  std::string out = Lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A name, its first label when it has more ("vm" of "vm.lan"), and when
// local_too that label under ".local", the name multicast DNS gives the
// machine on its link.
void AddName(std::vector<std::string>& names, std::string_view raw, bool local_too) {
  std::string name = NormalName(raw);
  if (name.empty()) return;
  names.push_back(name);
  std::string label = name.substr(0, name.find('.'));
  if (label.empty()) return;
  if (label != name) names.push_back(label);
  if (local_too && label != "local") names.push_back(label + ".local");
}

void AddMachine(std::vector<std::string>& names, const MachineNames& machine) {
  AddName(names, machine.host_name, true);
  AddName(names, machine.canonical_name, true);
}

}  // namespace

// The system's names as the resolver gives them, filled in once by a task of
// its own so a slow resolver never holds up the bridge.
struct RequestGuard::Lookup {
  std::atomic<bool> done{false};
  std::vector<std::string> names;  // written once, before done is set
};

namespace {

// One lookup per process; it lives as long as the process, since the task
// may still run when every guard is gone.
const RequestGuard::Lookup* SystemLookup() {
  static const RequestGuard::Lookup* lookup = [] {
    auto* l = new RequestGuard::Lookup;
    try {
      std::thread([l] {
        AddMachine(l->names, LookUpMachineNames());
        l->done.store(true, std::memory_order_release);
      }).detach();
    } catch (const std::system_error&) {
      // No task to spare: the fully qualified name is never accepted.
    }
    return l;
  }();
  return lookup;
}

}  // namespace

MachineNames LookUpMachineNames() {
  MachineNames m;
  m.host_name = SystemHostName();
  if (m.host_name.empty()) return m;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(m.host_name.c_str(), nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname) m.canonical_name = res->ai_canonname;
    ::freeaddrinfo(res);
  }
  return m;
}

RequestGuard::RequestGuard(std::vector<std::string> own_host_names) : lookup_(SystemLookup()) {
  for (const auto& n : own_host_names) AddName(names_, n, false);
  AddMachine(names_, MachineNames{SystemHostName(), ""});
}

RequestGuard::RequestGuard(std::vector<std::string> own_host_names, const MachineNames& machine) {
  for (const auto& n : own_host_names) AddName(names_, n, false);
  AddMachine(names_, machine);
}

bool RequestGuard::Known(const std::string& name) const {
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  if (!lookup_ || !lookup_->done.load(std::memory_order_acquire)) return false;
  return std::find(lookup_->names.begin(), lookup_->names.end(), name) != lookup_->names.end();
}

bool RequestGuard::HostAllowed(std::string_view host_header) const {
  // Browsers always send Host; a request without one is no page's doing.
  if (host_header.empty()) return true;
  std::string_view host = host_header;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  std::string name = NormalName(host);
  if (name.empty()) return false;
  in_addr a4{};
  if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  return Known(name);
}

bool RequestGuard::CrossSite(const HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  std::string site = Lower(req.Header("Sec-Fetch-Site"));
  if (!site.empty()) return site != "same-origin" && site != "none";
  std::string origin = req.Header("Origin");
  if (origin.empty()) return false;
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return true;  // "null" and the like
  return Lower(origin.substr(scheme_end + 3)) != Lower(req.Header("Host"));
}

std::optional<std::string> RequestGuard::Check(const HttpRequest& req) const {
  if (!HostAllowed(req.Header("Host"))) return "host not allowed";
  if (CrossSite(req)) return "cross-origin request rejected";
  return std::nullopt;
}

}  // namespace kiv::webui
