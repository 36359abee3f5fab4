// `kiv-client serve` on a local tailnet where one camera's node has gone
// silent: it is still in the network map, but nothing it is sent is
// answered, so every connect to it runs into the connect limit. Requests for
// the other camera must not wait for those connects.
#include <csignal>
#include <future>
#include <regex>

#include "../webui/http_test_client.h"
#include "fault_world.h"

namespace kiv::faults {
namespace {

using namespace std::chrono_literals;
using webui::testing::HttpConn;
using webui::testing::Response;

// One lab tailnet with two cameras for the whole program; the last one's
// node is silenced once the lab is up.
class World {
 public:
  static World& Get() {
    static World w;
    return w;
  }
  bool ok() const { return !info.is_null(); }
  std::string Good() const { return info["cameras"][0]["ip"]; }
  std::string Silent() const { return info["cameras"][1]["ip"]; }

  TempDir dir;
  Background up;
  nlohmann::json info;
  std::string why;

 private:
  World() {
    if (!up.Start({BinDir() + "/kiv-lab", "up", "--dir", dir / "world", "--cameras", "2", "--fps", "10"},
                  dir / "up.out", "\nready\n")) {
      why = "kiv-lab up: " + up.Output();
      return;
    }
    ::kill(up.pid(), SIGRTMIN);
    bool silenced = false;
    for (int i = 0; i < 200 && !silenced; ++i) {
      silenced = up.Output().find("last camera silenced") != std::string::npos;
      if (!silenced) std::this_thread::sleep_for(50ms);
    }
    if (!silenced) {
      why = "the camera node was not silenced: " + up.Output();
      return;
    }
    info = nlohmann::json::parse(ReadAll(dir / "world/lab.json"), nullptr, false);
    if (info.is_discarded()) info = nullptr;
  }
};

class BridgeSilentCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::Get().ok()) GTEST_SKIP() << "no lab: " << World::Get().why;
    const auto& info = World::Get().info;
    port_ = FreePort();
    std::vector<std::string> args = {BinDir() + "/kiv-client", "serve", "--port", std::to_string(port_),
                                     "--login-server", info["login_server"], "--authkey", info["auth_key"],
                                     "--state-dir", home_ / "state", "--hostname", "silent-serve", "--ephemeral"};
    ::setenv("SSL_CERT_FILE", std::string(info["ca_file"]).c_str(), 1);
    ASSERT_TRUE(serve_.Start(args, home_ / "serve.out", "Joined tailnet", 60000)) << serve_.Output();
    ASSERT_TRUE(WaitUntilListening(port_)) << serve_.Output();
  }

  // One whole request; long enough for the connect limit and the answer limit.
  std::optional<Response> Get(const std::string& target, const std::string& method = "GET") const {
    auto c = HttpConn::Dial(port_);
    if (!c || !c->SendRequest(method, target)) return std::nullopt;
    auto r = c->ReadHead(25s);
    if (!r || !c->ReadBody(&*r, 25s)) return std::nullopt;
    return r;
  }

  TempDir home_;
  Background serve_;
  int port_ = 0;
};

// Several requests wait on the silent camera's connect; meanwhile the good
// camera connects and answers, all before any of the silent requests ends,
// and it still streams once they have failed.
TEST_F(BridgeSilentCamera, GoodCameraIsServedWhileConnectsToASilentOneHang) {
  const std::string silent = "/api/status?camera=" + World::Get().Silent();
  const std::string good = World::Get().Good();
  std::vector<std::future<std::optional<Response>>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(std::async(std::launch::async, [&] { return Get(silent); }));
  // Let the silent requests reach the bridge and start their connect.
  std::this_thread::sleep_for(500ms);

  // The good camera's requests, one after another: the first connects.
  auto served = std::async(std::launch::async, [&] {
    std::vector<std::optional<Response>> answers;
    for (const auto& [method, path] : {std::pair{"GET", "/api/status"}, std::pair{"POST", "/api/capture"},
                                       std::pair{"GET", "/api/status"}}) {
      answers.push_back(Get(std::string(path) + "?camera=" + good, method));
    }
    return answers;
  });
  // Whichever ends first: the good camera's requests must.
  bool silent_ended_first = false;
  while (served.wait_for(20ms) == std::future_status::timeout && !silent_ended_first) {
    for (auto& p : pending) silent_ended_first = silent_ended_first || p.wait_for(0s) == std::future_status::ready;
  }
  EXPECT_FALSE(silent_ended_first)
      << "a request for the silent camera ended before the good camera's requests were served";
  for (const auto& r : served.get()) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }

  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << r->body;
    const std::string ip = std::regex_replace(World::Get().Silent(), std::regex("\\."), "\\.");
    // Nothing answered: not even the WireGuard handshake came back.
    EXPECT_TRUE(std::regex_search(r->body, std::regex("^connect failed: connect to " + ip + ":8080: dial " + ip +
                                                      ":8080: no WireGuard handshake with ")))
        << r->body;
  }

  auto stream = HttpConn::Dial(port_);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->SendRequest("GET", "/api/stream?camera=" + good));
  auto head = stream->ReadHead(10s);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  for (int i = 0; i < 3; ++i) {
    std::string why;
    auto jpeg = stream->ReadPart(&why, 5s);
    ASSERT_TRUE(jpeg) << "part " << i << ": " << why;
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  }
}

// An address in the tailnet's range that no node holds: no connect is tried,
// the request fails with the reason, and the good camera still answers.
TEST_F(BridgeSilentCamera, AddressNoNodeHoldsIsRefusedAndTheGoodCameraAnswers) {
  auto r = Get("/api/status?camera=100.127.255.254");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body.rfind("connect failed: connect to 100.127.255.254:8080: dial 100.127.255.254:8080: no tailnet "
                          "peer has address 100.127.255.254",
                          0),
            0u)
      << r->body;
  auto g = Get("/api/status?camera=" + World::Get().Good());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200) << g->body;
}

}  // namespace
}  // namespace kiv::faults
