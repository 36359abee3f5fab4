// `kiv-client serve` streams while the tailnet's servers fail under it: the
// DERP relay restarts, then the control server goes away for good. The
// viewer's stream keeps flowing and new requests on the open session work.
// (A new command then fails only after its 60 s start limit, "mesh: tsnode
// start: mesh up: register: ...", too slow for this suite.)
#include "fault_world.h"
#include "../webui/http_test_client.h"

namespace kiv::faults {
namespace {

using webui::testing::HttpConn;

class MeshFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = up_.Start({BinDir() + "/kiv-lab", "up", "--dir", dir_ / "world", "--cameras", "1", "--fps", "10"},
                          dir_ / "up.out", "\nready\n");
    if (!ready) GTEST_SKIP() << "no lab: " << up_.Output();
    info_ = nlohmann::json::parse(ReadAll(dir_ / "world/lab.json"));
  }
  std::vector<std::string> NodeFlags(const std::string& host) {
    return {"--login-server", info_["login_server"], "--authkey", info_["auth_key"], "--state-dir",
            dir_ / ("state-" + host), "--hostname", host, "--ephemeral"};
  }
  // Reads MJPEG parts for a while; how many arrived.
  static int PartsWithin(HttpConn& c, std::chrono::milliseconds span) {
    int parts = 0;
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (!c.ReadPart(nullptr, std::chrono::milliseconds(1500))) break;
      ++parts;
    }
    return parts;
  }

  TempDir dir_;
  Background up_;
  nlohmann::json info_;
};

TEST_F(MeshFaults, ServeOutlivesARelayRestartAndTheControlServer) {
  const std::string cam = info_["cameras"][0]["ip"];
  const int port = FreePort();
  std::vector<std::string> args = {BinDir() + "/kiv-client", "serve", "--port", std::to_string(port)};
  auto flags = NodeFlags("fault-serve");
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(cam);
  ::setenv("SSL_CERT_FILE", std::string(info_["ca_file"]).c_str(), 1);
  Background serve;
  ASSERT_TRUE(serve.Start(args, dir_ / "serve.out", "Joined tailnet")) << serve.Output();
  ASSERT_TRUE(WaitUntilListening(port)) << serve.Output();

  auto viewer = HttpConn::Dial(port);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->SendRequest("GET", "/api/stream?camera=" + cam));
  auto head = viewer->ReadHead(std::chrono::seconds(20));
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  EXPECT_GT(PartsWithin(*viewer, std::chrono::milliseconds(1500)), 0);

  // The relay restarts: the stream goes on.
  ::kill(up_.pid(), SIGUSR2);
  EXPECT_GT(PartsWithin(*viewer, std::chrono::seconds(3)), 3) << serve.Output();

  // The control server goes away: the stream and new requests on the open
  // session go on; a new command cannot join and says so.
  ::kill(up_.pid(), SIGUSR1);
  EXPECT_GT(PartsWithin(*viewer, std::chrono::seconds(3)), 3) << serve.Output();
  auto other = HttpConn::Dial(port);
  auto status = other->RoundTrip("GET", "/api/status?camera=" + cam);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;

  // serve is still alive and ends cleanly on SIGTERM.
  ASSERT_EQ(::kill(serve.pid(), 0), 0) << serve.Output();
  int st = serve.Kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(WithoutTimes(serve.Output()).find("\nreceived terminated; shutting down\n"), std::string::npos)
      << serve.Output();
}

}  // namespace
}  // namespace kiv::faults
