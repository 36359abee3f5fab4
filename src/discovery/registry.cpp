/*
 * Asks a Headscale server for its nodes and narrows them down to cameras. DiscoverCameras drives
 * the rest: ListMachines picks the path, FetchNodes makes one authorized GET, and
 * DecodeListResponse turns the body into nodes found under either of two keys. Errors come back as
 * Results, with FetchNodes naming the step that failed.
 */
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

// One element that fails to read fails the whole list; no node is skipped.
Error ReadNodes(const json::Value& obj, std::string_view key, std::vector<HeadscaleNode>* out) {
  std::vector<const json::Value*> items;
  if (Error e = json::ReadArray(obj, key, KeyMatch::kFoldCase, &items)) return e;
  out->clear();
  for (const json::Value* item : items) {
    if (Error e = json::ExpectObject(*item)) return e;
    HeadscaleNode n;
    if (Error e = json::ReadString(*item, "givenName", KeyMatch::kFoldCase, &n.given_name)) return e;
    if (Error e = json::ReadBool(*item, "online", KeyMatch::kFoldCase, &n.online)) return e;
    if (Error e = json::ReadStringArray(*item, "ipAddresses", KeyMatch::kFoldCase, &n.ip_addresses)) return e;
    out->push_back(std::move(n));
  }
  return {};
}

}  // namespace

json::Value ToJson(const CameraInfo& c) {
  json::Value v = json::Value::object();
  v["name"] = c.name;
  v["ip"] = c.ip;
  return v;
}

Result<HeadscaleListResponse> DecodeListResponse(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return v.error();
  if (Error e = json::ExpectObject(*v)) return e;
  HeadscaleListResponse r;
  if (Error e = ReadNodes(*v, "machines", &r.machines)) return e;
  if (Error e = ReadNodes(*v, "nodes", &r.nodes)) return e;
  return r;
}

Registry NewRegistry(std::string url, std::string api_key) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  Registry r;
  r.headscale_url = std::move(url);
  r.api_key = std::move(api_key);
  // Copies of the Registry share this one client.
  r.client_ = std::make_shared<const http::Client>(std::chrono::seconds(10));
  return r;
}

Result<std::vector<HeadscaleNode>> Registry::FetchNodes(std::string_view path) const {
  // path must begin with "/", since headscale_url ends without one.
  auto req = http::NewRequest("GET", headscale_url + std::string(path));
  if (!req) return Error::Wrap(req.error(), "create request");
  req->headers.emplace_back("Authorization", "Bearer " + api_key);
  // A Registry made without NewRegistry still gets the 10-second limit.
  static const http::Client kFallback(std::chrono::seconds(10));
  const http::Client& c = client_ ? *client_ : kFallback;
  auto resp = c.Do(Scope::Background(), *req, kListBodyLimit);
  if (!resp) return Error::Wrap(resp.error(), "headscale request");
  if (resp->status != 200) return Error::New(fmt::format("headscale returned status {}", resp->status));
  auto list = DecodeListResponse(resp->body);
  if (!list) return Error::Wrap(list.error(), "decode headscale response");
  // "machines" wins when it holds anything. If both lists are empty the result is an empty list,
  // not an error.
  if (!list->machines.empty()) return std::move(list->machines);
  return std::move(list->nodes);
}

Result<std::vector<HeadscaleNode>> Registry::ListMachines() const {
  // An empty list counts as success, so the second path is asked only after an error, and its
  // error is then the one returned.
  auto machines = FetchNodes("/api/v1/machine");
  if (machines) return machines;
  return FetchNodes("/api/v1/node");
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
  // front() needs a non-empty list, which DiscoverCameras checks before calling.
  return addresses.front();
}

}  // namespace

Result<std::vector<CameraInfo>> Registry::DiscoverCameras() const {
  auto nodes = ListMachines();
  if (!nodes) return nodes.error();
  std::vector<CameraInfo> cameras;
  for (const auto& n : *nodes) {
    // compare looks at no more than the first 7 characters, and a shorter name just compares
    // unequal. The bare name "camera-" passes.
    if (n.given_name.compare(0, 7, "camera-") == 0 && n.given_name.size() >= 7 && n.online && !n.ip_addresses.empty()) {
      cameras.push_back({n.given_name, DialAddress(n.ip_addresses)});
    }
  }
  return cameras;
}

}  // namespace kiv::discovery
