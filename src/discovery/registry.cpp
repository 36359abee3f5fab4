#include "discovery/registry.h"

#include <arpa/inet.h>

#include <chrono>

#include <fmt/format.h>

#include "common/scope.h"

namespace kiv::discovery {

namespace {

using json::KeyMatch;

// The node list of a big tailnet fits easily; the cap only keeps a broken
// server from filling memory.
constexpr size_t kListBodyLimit = 16 << 20;

Error ReadNodes(const json::Value& obj, std::string_view key, std::vector<headscaleNode>* out) {
  std::vector<const json::Value*> items;
  if (Error e = json::ReadArray(obj, key, KeyMatch::FoldCase, &items)) return e;
  out->clear();
  for (const json::Value* item : items) {
    if (Error e = json::ExpectObject(*item)) return e;
    headscaleNode n;
    if (Error e = json::ReadString(*item, "givenName", KeyMatch::FoldCase, &n.GivenName)) return e;
    if (Error e = json::ReadBool(*item, "online", KeyMatch::FoldCase, &n.Online)) return e;
    if (Error e = json::ReadStringArray(*item, "ipAddresses", KeyMatch::FoldCase, &n.IPAddresses)) return e;
    out->push_back(std::move(n));
  }
  return {};
}

}  // namespace

json::Value toJSON(const CameraInfo& c) {
  json::Value v = json::Value::object();
  v["name"] = c.Name;
  v["ip"] = c.IP;
  return v;
}

Result<headscaleListResponse> decodeListResponse(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return v.error();
  if (Error e = json::ExpectObject(*v)) return e;
  headscaleListResponse r;
  if (Error e = ReadNodes(*v, "machines", &r.Machines)) return e;
  if (Error e = ReadNodes(*v, "nodes", &r.Nodes)) return e;
  return r;
}

Registry NewRegistry(std::string url, std::string apiKey) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  Registry r;
  r.HeadscaleURL = std::move(url);
  r.APIKey = std::move(apiKey);
  r.client = std::make_shared<const http::Client>(std::chrono::seconds(10));
  return r;
}

Result<std::vector<headscaleNode>> Registry::fetchNodes(std::string_view path) const {
  auto req = http::NewRequest("GET", HeadscaleURL + std::string(path));
  if (!req) return Error::Wrap(req.error(), "create request");
  req->headers.emplace_back("Authorization", "Bearer " + APIKey);
  // A Registry made without NewRegistry still gets the 10-second limit.
  static const http::Client fallback(std::chrono::seconds(10));
  const http::Client& c = client ? *client : fallback;
  auto resp = c.Do(Scope::Background(), *req, kListBodyLimit);
  if (!resp) return Error::Wrap(resp.error(), "headscale request");
  if (resp->status != 200) return Error::New(fmt::format("headscale returned status {}", resp->status));
  auto list = decodeListResponse(resp->body);
  if (!list) return Error::Wrap(list.error(), "decode headscale response");
  if (!list->Machines.empty()) return std::move(list->Machines);
  return std::move(list->Nodes);
}

Result<std::vector<headscaleNode>> Registry::listMachines() const {
  auto machines = fetchNodes("/api/v1/machine");
  if (machines) return machines;
  return fetchNodes("/api/v1/node");
}

namespace {

// The address users dial: the first IPv4 one, else the first listed. Some
// Headscale versions list the IPv6 address first when its prefix comes first
// in their configuration.
std::string DialAddress(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return a;
  }
  return addresses.front();
}

}  // namespace

Result<std::vector<CameraInfo>> Registry::DiscoverCameras() const {
  auto nodes = listMachines();
  if (!nodes) return nodes.error();
  std::vector<CameraInfo> cameras;
  for (const auto& n : *nodes) {
    if (n.GivenName.compare(0, 7, "camera-") == 0 && n.GivenName.size() >= 7 && n.Online && !n.IPAddresses.empty()) {
      cameras.push_back({n.GivenName, DialAddress(n.IPAddresses)});
    }
  }
  return cameras;
}

}  // namespace kiv::discovery
