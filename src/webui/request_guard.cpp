#include "webui/request_guard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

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

}  // namespace

RequestGuard::RequestGuard(std::vector<std::string> own_host_names) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') own_host_names.emplace_back(buf);
  for (const auto& n : own_host_names) {
    std::string name = NormalName(n);
    if (name.empty()) continue;
    names_.push_back(name);
    // The short name reaches this machine too when the system's name is fully qualified.
    size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0) names_.push_back(name.substr(0, dot));
  }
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
  return std::find(names_.begin(), names_.end(), name) != names_.end();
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
