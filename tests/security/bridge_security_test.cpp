// The bridge seen by a hostile browser or a local prober: it serves only its
// own routes (no file path reaches the file system), refuses foreign Host
// names (DNS rebinding) and cross-site state changes.
#include <gtest/gtest.h>

#include <string>

#include "../webui/http_test_client.h"
#include "camera/simulator.h"
#include "webui/server.h"

namespace kiv::webui {
namespace {

using testing::HttpConn;
using testing::Response;

// Runs a real bridge on loopback in front of a simulated camera. Requests go over a socket as
// literal text, and the simulator's log shows what got through to the camera.
class BridgeSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    kivlab::camera::SimulatorOptions o;
    o.event_every = std::chrono::milliseconds(0);
    sim_ = std::make_unique<kivlab::camera::CameraSimulator>(o);
    ASSERT_FALSE(sim_->Start());
    Tuning t;
    t.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which BoundPort reports once Listen has succeeded.
    // The simulator must be started first, because its port goes into the configuration.
    server_ = Server::New(Config{.port = 0, .camera_ip = "127.0.0.1", .camera_port = sim_->Port(), .registry = nullptr, .dialer = nullptr}, t);
    ASSERT_FALSE(server_->Listen());
    // Listen has already returned, so a test may connect before this thread reaches Serve; the
    // connection waits in the queue.
    serving_ = std::thread([this] { server_->Serve(); });
    port_ = server_->BoundPort();
  }
  void TearDown() override {
    // Shutdown has to come before join, since Serve runs until it is told to stop. Both checks
    // matter because TearDown also runs when an assertion ended SetUp early.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  // Sends the bytes exactly as given, over a new connection each time, since an ordinary client
  // might tidy up "..", or the Host line. Returns nullopt if connecting, sending or reading fails.
  std::optional<Response> Raw(const std::string& request) {
    auto c = HttpConn::Dial(port_);
    if (!c || !c->Send(request)) return std::nullopt;
    auto r = c->ReadHead();
    if (r && !c->ReadBody(&*r)) return std::nullopt;
    return r;
  }

  // Declared before server_ and so destroyed after it, which keeps the camera side alive as long
  // as the bridge.
  std::unique_ptr<kivlab::camera::CameraSimulator> sim_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(BridgeSecurity, NoPathOutsideTheRoutesIsServed) {
  // Covers plain, percent-encoded and backslash traversal, a doubled slash, and paths that would
  // reach the page if dot segments were folded. "%00" is sent as three characters, not as a NUL
  // byte.
  const char* targets[] = {
      "/../../../../etc/passwd", "/etc/passwd", "/index.html", "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2Fetc%2Fpasswd",
      "/..%2f..%2fetc%2fpasswd", "//etc/passwd", "/./index.html", "/api/../index.html", "/api/status/../../etc/passwd",
      "/..\\..\\etc\\passwd", "/index.html%00", "/%00", "/webui/index.html", "/src/webui/index.html", "/.git/config",
      "/api/frame/../../../etc/passwd", "/proc/self/environ",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto r = Raw(std::string("GET ") + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 404 || r->status == 400) << r->status;
    // "root:" is how the password file's usual first entry begins, so finding it would mean that
    // the file was served.
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
    EXPECT_EQ(r->body.find("<html"), std::string::npos) << "the page was served for a path other than /";
  }
  // An absolute-form target names only its path.
  auto abs = Raw("GET http://127.0.0.1/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(abs);
  EXPECT_NE(abs->status, 200);
}

TEST_F(BridgeSecurity, ForeignHostsAreRefusedOnEveryRoute) {
  // Several names contain a permitted one, such as "localhost.attacker.example" and
  // "127.0.0.1.nip.io", so matching by prefix or substring would fail here.
  const char* hosts[] = {"attacker.example", "attacker.example:9090", "localhost.attacker.example",
                         "127.0.0.1.nip.io", "evil"};
  const char* targets[] = {"/", "/api/cameras", "/api/status", "/api/frame", "/api/stream"};
  for (const char* h : hosts) {
    for (const char* t : targets) {
      SCOPED_TRACE(std::string(h) + t);
      auto r = Raw(std::string("GET ") + t + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "host not allowed\n");
    }
  }
}

TEST_F(BridgeSecurity, CrossSitePostsChangeNothing) {
  // The Host line is the bridge's own, so a 403 below must come from the Origin or Sec-Fetch-Site
  // check and not from the host check.
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Browsers send "null" for opaque origins such as sandboxed frames. "same-site" is refused as
  // well, because a site ignores the port and another local service would count as the same one.
  const std::string refused[] = {
      "Origin: http://attacker.example\r\n",
      "Origin: null\r\n",
      "Origin: http://127.0.0.1:1\r\n",  // another local site, another port
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
  };
  const char* posts[] = {"/api/set-fps", "/api/set-quality", "/api/set-privacy", "/api/capture"};
  for (const auto& h : refused) {
    for (const char* p : posts) {
      SCOPED_TRACE(h + p);
      // One body has a member for each of the three setters. Its text/plain type is one that a
      // browser sends across origins without a preflight, so the server itself must refuse.
      std::string body = "{\"fps\":3,\"quality\":3,\"enabled\":true}";
      auto r = Raw(std::string("POST ") + p + " HTTP/1.1\r\n" + own + h + "Content-Type: text/plain\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "cross-origin request rejected\n");
    }
  }
  // A 403 alone would not show that the command was held back, so the camera's log is checked too.
  // The two types allowed are not among the commands posted above.
  for (const auto& m : sim_->Received()) {
    EXPECT_TRUE(m.type == "heartbeat" || m.type == "cmd_get_status") << "a refused post reached the camera: " << m.type;
  }
}

}  // namespace
}  // namespace kiv::webui
