#include "discovery/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "headscale/headscale_server.h"
#include "pairing/test_server.h"

namespace kiv::discovery {
namespace {

using kivlab::HeadscaleNode;

// Seven nodes of which three count as cameras. "Camera-2" fails on its capital letter, camera-off
// is offline, camera-noaddr has no address and nvr lacks the prefix. The bare "camera-" passes, so
// nothing has to follow the prefix. The match is on the second field, as "Cam 1" and "cam" in the
// first show.
std::vector<HeadscaleNode> MixedNodes() {
  return {
      {"Cam 1", "camera-1", true, {"100.64.0.1", "fd7a:115c:a1e0::1"}},
      {"cam", "Camera-2", true, {"100.64.0.2"}},
      {"off", "camera-off", false, {"100.64.0.3"}},
      {"noaddr", "camera-noaddr", true, {}},
      {"v6", "camera-3", true, {"fd7a:115c:a1e0::4", "100.64.0.4"}},
      {"bare", "camera-", true, {"100.64.0.5"}},
      {"nvr", "nvr", true, {"100.64.0.6"}},
  };
}

// In the order of the nodes. camera-3 lists its IPv6 address first but is given by its IPv4 one.
const std::vector<CameraInfo> kMixedCameras = {
    {"camera-1", "100.64.0.1"}, {"camera-3", "100.64.0.4"}, {"camera-", "100.64.0.5"}};

// The parameter becomes cfg.machine_api: true serves the machine endpoint, false makes the
// registry fall back to the node endpoint.
class HeadscaleStandIn : public ::testing::TestWithParam<bool> {};

TEST_P(HeadscaleStandIn, BothGenerationsGiveTheOnlineCameras) {
  kivlab::HeadscaleConfig cfg;
  cfg.api_key = "SENTINEL-APIKEY";
  cfg.machine_api = GetParam();
  cfg.nodes = MixedNodes();
  kivlab::HeadscaleServer server(cfg);
  std::string why;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, &why)) << why;

  // Trailing slashes, however many, are dropped from the base URL; otherwise the request paths
  // would start with several.
  Registry r = NewRegistry(server.BaseUrl() + "///", "SENTINEL-APIKEY");
  EXPECT_EQ(r.headscale_url, server.BaseUrl());
  auto cams = r.DiscoverCameras();
  ASSERT_TRUE(cams.ok()) << cams.error().message();
  EXPECT_EQ(*cams, kMixedCameras);
  if (GetParam()) {
    EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/api/v1/machine"}));
  } else {
    EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/api/v1/machine", "/api/v1/node"}));
  }

  // A refused key yields the status as an error, not an empty camera list.
  auto unauthorized = NewRegistry(server.BaseUrl(), "wrong").DiscoverCameras();
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message(), "headscale returned status 401");
}

INSTANTIATE_TEST_SUITE_P(MachineAndNode, HeadscaleStandIn, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MachineApi" : "NodeApi"; });

// A server whose answer for each path the test sets.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One route catches every GET. The path and the header are recorded before the lookup, so
    // requests that end in 404 are seen too. The handler runs on a server thread, hence the lock.
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      auth_.push_back(req.get_header_value("Authorization"));
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    ASSERT_TRUE(server_.Start());
  }
  void Answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, body};
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  kivlab::TestHttpServer server_{false};
  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> paths_;
  std::vector<std::string> auth_;
};

// A reply that decodes settles the matter even if it holds no cameras: "{}" gives an empty list
// and no second request. A bad status or an undecodable body leads to the node endpoint, and if
// that fails as well its error is the one reported, so 500 followed by 403 gives 403. Keys match
// in any case and the last duplicate wins, so camera-10 replaces camera-9.
TEST_F(RegistryTest, ReplyTable) {
  const std::string cam = R"({"givenName":"camera-1","online":true,"ipAddresses":["100.64.0.1"]})";
  const std::string cam2 = R"({"givenName":"camera-2","online":true,"ipAddresses":["100.64.0.2"]})";
  struct Case {
    std::string name;
    int machine_status;
    std::string machine_body;
    int node_status;  // 0: not answered (404)
    std::string node_body;
    std::vector<std::string> want_names;
    // Empty means success is expected; otherwise the message must start with this text.
    std::string error;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> both = {"/api/v1/machine", "/api/v1/node"};
  const std::vector<std::string> first = {"/api/v1/machine"};
  const std::vector<Case> cases = {
      {"empty object stops", 200, "{}", 200, "{\"nodes\":[" + cam + "]}", {}, "", first},
      {"empty machines stops", 200, R"({"machines":[]})", 200, "{\"nodes\":[" + cam + "]}", {}, "", first},
      {"machines win over nodes", 200, "{\"machines\":[" + cam + "],\"nodes\":[" + cam2 + "]}", 0, "", {"camera-1"}, "",
       first},
      {"nodes when machines is empty", 200, "{\"machines\":[],\"nodes\":[" + cam2 + "]}", 0, "", {"camera-2"}, "", first},
      {"404 then node", 404, R"({"code":5,"message":"Not Found","details":[]})", 200, "{\"nodes\":[" + cam + "]}",
       {"camera-1"}, "", both},
      {"not JSON then node", 200, "<html>", 200, "{\"nodes\":[" + cam2 + "]}", {"camera-2"}, "", both},
      {"both 401", 401, "Unauthorized", 401, "Unauthorized", {}, "headscale returned status 401", both},
      {"second error wins", 500, "x", 403, "x", {}, "headscale returned status 403", both},
      {"keys in any case", 200,
       R"({"MACHINES":[{"GIVENNAME":"camera-9","Online":true,"IpAddresses":["10.0.0.9"],"givenname":"camera-10"}]})", 0,
       "", {"camera-10"}, "", first},
      {"null fields", 200, R"({"machines":[null,{"givenName":"camera-1","online":null,"ipAddresses":null}]})", 0, "", {},
       "", first},
      {"top-level null", 200, "null", 0, "", {}, "", first},
      {"trailing text ignored", 200, "{\"machines\":[" + cam + "]} {\"garbage\"", 0, "", {"camera-1"}, "", first},
      {"online as text", 200, R"({"nodes":[{"givenName":"camera-1","online":"true","ipAddresses":["1.1.1.1"]}]})", 200,
       R"({"nodes":[{"givenName":"camera-1","online":"true","ipAddresses":["1.1.1.1"]}]})", {},
       "decode headscale response: ", both},
      {"name as number", 200, R"({"nodes":[{"givenName":5}]})", 200, R"({"nodes":[{"givenName":5}]})", {},
       "decode headscale response: ", both},
      {"array at top", 200, "[]", 200, "[]", {}, "decode headscale response: ", both},
      {"machines not an array", 200, R"({"machines":{}})", 200, R"({"nodes":"x"})", {}, "decode headscale response: ",
       both},
  };
  for (const auto& c : cases) {
    {
      // The braces release the lock before Answer() takes the same mutex, which would otherwise
      // deadlock. Clearing the answers keeps a node reply from leaking into the next case.
      std::lock_guard lock(mu_);
      answers_.clear();
      paths_.clear();
    }
    Answer("/api/v1/machine", c.machine_status, c.machine_body);
    if (c.node_status) Answer("/api/v1/node", c.node_status, c.node_body);
    auto got = NewRegistry(server_.BaseUrl() + "/", "K").DiscoverCameras();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      std::vector<std::string> names;
      for (const auto& cam_info : *got) names.push_back(cam_info.name);
      EXPECT_EQ(names, c.want_names) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().message();
    }
    EXPECT_EQ(Paths(), c.paths) << c.name;
  }
  // auth_ is not cleared between cases, so this covers the requests of the whole table, including
  // those to the second endpoint.
  std::lock_guard lock(mu_);
  for (const auto& a : auth_) EXPECT_EQ(a, "Bearer K");
}

// The first IPv4 address is taken wherever it stands in the list; the last case has none and falls
// back to IPv6.
TEST_F(RegistryTest, CameraAddressIsTheFirstIPv4One) {
  struct Case {
    std::string addresses;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(["100.64.0.7","fd7a:115c:a1e0::7"])", "100.64.0.7"},
      {R"(["fd7a:115c:a1e0::7","100.64.0.7"])", "100.64.0.7"},
      {R"(["fd7a:115c:a1e0::7"])", "fd7a:115c:a1e0::7"},
  };
  for (const auto& c : cases) {
    Answer("/api/v1/machine", 200,
           R"({"machines":[{"givenName":"camera-7","online":true,"ipAddresses":)" + c.addresses + "}]}");
    auto got = NewRegistry(server_.BaseUrl(), "K").DiscoverCameras();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.addresses;
    EXPECT_EQ((*got)[0].ip, c.want) << c.addresses;
  }
}

TEST(RegistryErrors, RequestsThatCannotBeMadeOrSent) {
  // "port" is not a number, so this fails while the request is being built and nothing is sent.
  auto bad_url = NewRegistry("http://host:port", "K").DiscoverCameras();
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().message().rfind("create request: ", 0), 0u) << bad_url.error().message();

  auto refused = NewRegistry("http://127.0.0.1:9", "K").DiscoverCameras();
  ASSERT_FALSE(refused.ok());
  // The message names /api/v1/node because a failed connection also leads to the second endpoint,
  // whose error is the one returned.
  EXPECT_EQ(refused.error().message().rfind("headscale request: Get \"http://127.0.0.1:9/api/v1/node\": ", 0), 0u)
      << refused.error().message();
}

TEST(CameraInfoJson, Keys) {
  EXPECT_EQ(ToJson(CameraInfo{"camera-1", "100.64.0.1"}).dump(), R"({"name":"camera-1","ip":"100.64.0.1"})");
}

}  // namespace
}  // namespace kiv::discovery
