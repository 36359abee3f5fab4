/*
 * Serves a fixed or live list of nodes over HTTP in one of two reply shapes, chosen by the
 * machine_api setting. The constructor installs a single handler; Start then binds on the caller's
 * thread and runs the accept loop on a thread of its own, and Stop ends that loop and joins it. A
 * request is recorded first, then checked for its key, then for its path, and only then answered
 * with the nodes turned into JSON. The recorded paths are shared between request threads and
 * readers, so a mutex guards them, while the configuration is only read after construction.
 */
#include "headscale/headscale_server.h"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace kivlab {

namespace {

using Json = nlohmann::ordered_json;

// One node as the release generation serves it (every field present, ids
// as strings, unset timestamps as null).
Json NodeObject(const HeadscaleNode& n, size_t index, bool machine_api) {
  // Ids count from 1 by position in the list, so a live list that changes order changes them too.
  // The keys are 64 digits ending in the same number: index 11 gives id 12 and 62 zeros followed
  // by 12, distinct for each node.
  std::string id = std::to_string(index + 1);
  std::string hex(64, '0');
  std::string tail = std::to_string(index + 1);
  hex.replace(hex.size() - tail.size(), tail.size(), tail);
  Json user = Json::object();
  user["id"] = "1";
  user["name"] = "lab";
  user["createdAt"] = "2026-07-01T09:00:00Z";
  Json o = Json::object();
  o["id"] = id;
  o["machineKey"] = machine_api ? hex : "mkey:" + hex;
  o["nodeKey"] = machine_api ? hex : "nodekey:" + hex;
  o["discoKey"] = machine_api ? hex : "discokey:" + hex;
  o["ipAddresses"] = n.ip_addresses;
  o["name"] = n.name;
  if (!machine_api) {
    // Must run before user is assigned into o, which takes a copy. The JSON type keeps insertion
    // order, so the order of these assignments is also the order of fields in the reply.
    for (const char* k : {"displayName", "email", "providerId", "provider", "profilePicUrl"}) user[k] = "";
  }
  o["user"] = user;
  o["lastSeen"] = "2026-07-02T10:15:30Z";
  if (machine_api) o["lastSuccessfulUpdate"] = "2026-07-02T10:15:30Z";
  // The machine listing is the exception to null timestamps: its unset expiry is a year 1 date.
  // Both arms are wrapped in Json because the conditional needs one common type.
  o["expiry"] = machine_api ? Json("0001-01-01T00:00:00Z") : Json(nullptr);
  o["preAuthKey"] = nullptr;
  o["createdAt"] = "2026-07-02T10:00:00Z";
  o["registerMethod"] = machine_api ? "REGISTER_METHOD_UNSPECIFIED" : "REGISTER_METHOD_AUTH_KEY";
  if (machine_api) {
    o["forcedTags"] = Json::array();
    o["invalidTags"] = Json::array();
    o["validTags"] = Json::array();
  }
  o["givenName"] = n.given_name;
  o["online"] = n.online;
  if (!machine_api) {
    o["approvedRoutes"] = Json::array();
    o["availableRoutes"] = Json::array();
    o["subnetRoutes"] = Json::array();
    o["tags"] = Json::array();
  }
  return o;
}

}  // namespace

// JSON errors, whether from the syntax or from a field of the wrong type, are caught here and
// become false with the library's message. A text that does not parse or is no array leaves *out
// alone; a bad item further on leaves the items before it in *out.
bool ParseHeadscaleNodes(const std::string& text, std::vector<HeadscaleNode>* out, std::string* why) {
  try {
    Json v = Json::parse(text);
    if (!v.is_array()) {
      *why = "nodes must be a JSON array";
      return false;
    }
    out->clear();
    for (const auto& item : v) {
      HeadscaleNode n;
      n.given_name = item.value("givenName", "");
      // A node without a name takes its givenName, so {"givenName": "cam"} yields cam for both,
      // offline and with no addresses.
      n.name = item.value("name", n.given_name);
      n.online = item.value("online", false);
      if (item.contains("ipAddresses")) n.ip_addresses = item["ipAddresses"].get<std::vector<std::string>>();
      out->push_back(std::move(n));
    }
    return true;
  } catch (const nlohmann::json::exception& e) {
    *why = e.what();
    return false;
  }
}

HeadscaleServer::HeadscaleServer(HeadscaleConfig cfg) : cfg_(std::move(cfg)), server_(std::make_unique<httplib::Server>()) {
  Route();
}

// Destroying a joinable std::thread ends the process, so the thread is joined here even if the
// owner never called Stop.
HeadscaleServer::~HeadscaleServer() { Stop(); }

std::string HeadscaleServer::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

bool HeadscaleServer::Start(const std::string& host, int port, std::string* why) {
  host_ = host;
  // Both ways of binding end in a port number or -1. Binding here rather than on the new thread
  // lets a failure be reported to the caller before any thread exists.
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    if (why) *why = "cannot listen on " + host + ":" + std::to_string(port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Stopping makes listen_after_bind return, which lets the join finish. A second call, or one
// without a successful Start, finds no thread to join.
void HeadscaleServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HeadscaleServer::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void HeadscaleServer::Route() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock covers only the append, so it is not held while node_source runs. Refused
      // requests are recorded as well.
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
    }
    // Headscale answers a missing or wrong key with a bare "Unauthorized"
    // and no content type.
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // A missing header reads as an empty string and compares unequal, as does one shorter than the
    // prefix. This case is always a 401; only a bearer key that differs gets the configured
    // status.
    if (auth.compare(0, prefix.size(), prefix) != 0) {
      res.status = 401;
      res.body = "Unauthorized";
      return;
    }
    if (auth.substr(prefix.size()) != cfg_.api_key) {
      res.status = cfg_.bad_key_status;
      res.body = "Unauthorized";
      return;
    }
    std::string want = cfg_.machine_api ? "/api/v1/machine" : "/api/v1/node";
    if (req.path != want) {
      res.status = 404;
      res.set_content(R"({"code":5,"message":"Not Found","details":[]})", "application/json");
      return;
    }
    Json list = Json::array();
    // Works on one copy for the whole reply. The library answers requests from several threads, so
    // node_source must bear being called concurrently.
    const std::vector<HeadscaleNode> nodes = cfg_.node_source ? cfg_.node_source() : cfg_.nodes;
    for (size_t i = 0; i < nodes.size(); ++i) list.push_back(NodeObject(nodes[i], i, cfg_.machine_api));
    Json out = Json::object();
    out[cfg_.machine_api ? "machines" : "nodes"] = list;
    res.set_content(out.dump(), "application/json");
  };
  // The pattern is wider than the one path served, so that a request for the other listing is also
  // recorded, checked for its key and given the JSON 404.
  server_->Get(R"(/api/v1/.*)", handler);
}

}  // namespace kivlab
