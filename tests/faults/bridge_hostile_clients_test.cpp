// `kiv-client serve` on a local tailnet against clients that attack its HTTP
// side: heads too large for the parser, thousands of connections that send
// nothing or half a head, connections that never finish. The bridge answers
// or closes each of them and keeps serving everyone else.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include "fault_world.h"
#include "support/proc_status.h"
#include "support/raw_conn.h"

namespace kiv::faults {
namespace {

using namespace std::chrono_literals;

using Client = test::RawConn;
using test::OpenDescriptors;
using test::ProcStatusField;

// The lab tailnet, with one camera.
class World : public LabWorld<World> {
  friend class LabWorld<World>;
  World() { StartLab({"--cameras", "1", "--fps", "10"}); }
};

class BridgeHostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::Get().ok()) GTEST_SKIP() << "no lab: " << World::Get().up.Output();
    cam_ = World::Get().info["cameras"][0]["ip"];
  }
  void TearDown() override {
    for (const char* name : {"KIV_TEST_HTTP_HEAD_TIMEOUT_MS", "KIV_TEST_HTTP_IDLE_TIMEOUT_MS"}) ::unsetenv(name);
  }

  // Starts serve with the environment given and waits until it answers.
  void StartServe(const std::map<std::string, std::string>& env = {}) {
    const auto& info = World::Get().info;
    port_ = FreePort();
    std::vector<std::string> args = {BinDir() + "/kiv-client", "serve",          "--port",
                                     std::to_string(port_),    "--login-server", info["login_server"],
                                     "--authkey",              info["auth_key"], "--state-dir",
                                     home_ / "state",          "--hostname",     "hostile-serve",
                                     "--ephemeral",            cam_};
    ::setenv("SSL_CERT_FILE", std::string(info["ca_file"]).c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ASSERT_TRUE(serve_.Start(args, home_ / "serve.out", "Joined tailnet", 60000)) << serve_.Output();
    for (int i = 0; i < 200; ++i) {
      if (Status("/") == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "serve does not answer: " << serve_.Output();
  }
  // A whole request on a fresh connection; the status, 0 for none.
  int Status(const std::string& target, std::chrono::milliseconds limit = 10s) {
    Client c(port_);
    if (!c.ok()) return 0;
    c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nConnection: close\r\n\r\n");
    c.ReadToClose(limit);
    return c.Status();
  }
  bool Alive() {
    int st = 0;
    return ::waitpid(serve_.pid(), &st, WNOHANG) == 0;
  }

  TempDir home_;
  Background serve_;
  std::string cam_;
  int port_ = 0;
};

// A field of 65,534 bytes or more once made the parser throw where nothing
// caught it, and the process ended; a page on localhost can make any
// browser send such a head through its cookies.
TEST_F(BridgeHostileClients, OversizedHeadsGet431AndServeGoesOn) {
  StartServe();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string cookies;
  for (int i = 0; i < 17; ++i) cookies += (i ? "; k" : "k") + std::to_string(i) + "=" + std::string(4096, 'c');
  const std::string heads[] = {
      "GET / HTTP/1.1\r\n" + host + "Cookie: " + cookies + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + std::string(70000, 'N') + ": v\r\n\r\n",
  };
  for (const auto& head : heads) {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    c.Send(head);
    EXPECT_TRUE(c.ReadToClose(10s));
    EXPECT_EQ(c.Status(), 431) << c.got().substr(0, 100) << serve_.Output();
    ASSERT_TRUE(Alive()) << serve_.Output();
  }
  EXPECT_EQ(Status("/api/status?camera=" + cam_), 200);
}

// Ten thousand connections that send nothing or half a head: the bridge
// keeps them all open without a thread each and still answers a request.
TEST_F(BridgeHostileClients, TenThousandSlowConnectionsLeaveRoomForARequest) {
  constexpr size_t kConns = 10000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < kConns + 500) GTEST_SKIP() << "descriptor hard limit " << rl.rlim_max << " is too low";
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  StartServe();
  const pid_t pid = serve_.pid();
  const size_t fds_before = OpenDescriptors(pid);

  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < kConns; ++i) {
    slow.push_back(std::make_unique<Client>(port_, /*blocking=*/false));
    ASSERT_TRUE(slow.back()->ok()) << i << ": " << std::strerror(errno);
  }
  // Half of them start a head and stop.
  for (size_t i = 0; i < kConns; i += 2) {
    pollfd p{slow[i]->fd(), POLLOUT, 0};
    ::poll(&p, 1, 5000);
    const char partial[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    [[maybe_unused]] ssize_t n = ::send(slow[i]->fd(), partial, sizeof partial - 1, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 300 && OpenDescriptors(pid) < fds_before + kConns; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(OpenDescriptors(pid), fds_before + kConns) << "the bridge did not take every connection";

  EXPECT_EQ(Status("/api/status?camera=" + cam_, 20s), 200);
  EXPECT_EQ(Status("/"), 200);
  ASSERT_TRUE(Alive()) << serve_.Output();
  const uint64_t threads = ProcStatusField(pid, "Threads:");
  const uint64_t rss_kb = ProcStatusField(pid, "VmRSS:");
  std::printf("with %zu slow connections: %zu descriptors, %llu threads, RSS %llu KB\n", kConns,
              OpenDescriptors(pid), static_cast<unsigned long long>(threads),
              static_cast<unsigned long long>(rss_kb));
  EXPECT_LT(threads, 200u) << "a thread per connection";
  EXPECT_LT(rss_kb, 200u * 1024) << "memory per waiting connection";
}

// Connections that never send a whole request are closed after the bounds
// (shortened here through the test variables): a half head gets 408.
TEST_F(BridgeHostileClients, IdleAndHalfSentConnectionsAreClosed) {
  StartServe({{"KIV_TEST_HTTP_HEAD_TIMEOUT_MS", "1000"}, {"KIV_TEST_HTTP_IDLE_TIMEOUT_MS", "1500"}});
  std::vector<std::unique_ptr<Client>> idle, partial;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    partial.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->ok() && partial.back()->ok());
    partial.back()->Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Far past both bounds, for a loaded machine; all of them share it.
  const auto until = std::chrono::steady_clock::now() + 15s;
  auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  size_t idle_open = 0, partial_open = 0, partial_not_408 = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (!idle[i]->ReadToClose(left()) || !idle[i]->got().empty()) ++idle_open;
    if (!partial[i]->ReadToClose(left())) ++partial_open;
    if (partial[i]->Status() != 408) ++partial_not_408;
  }
  EXPECT_EQ(idle_open, 0u) << "idle connections stayed open";
  EXPECT_EQ(partial_open, 0u) << "half-sent connections stayed open";
  EXPECT_EQ(partial_not_408, 0u);
  EXPECT_EQ(Status("/api/status?camera=" + cam_), 200);
  ASSERT_TRUE(Alive()) << serve_.Output();
}

}  // namespace
}  // namespace kiv::faults
