// The camera commands against cameras that misbehave: each fault camera is a
// `kiv-lab camera` process behind a camera node of a local tailnet, and the
// real kiv-client talks to it through its own mesh node.
#include <future>
#include <regex>

#include "../webui/http_test_client.h"
#include "fault_world.h"

namespace kiv::faults {
namespace {

struct FaultCamera {
  const char* name;
  std::vector<std::string> flags;
};

const std::vector<FaultCamera>& FaultCameras() {
  static const std::vector<FaultCamera> kCams = {
      {"restart", {}},
      {"close", {"--close-mid-body"}},
      {"stall", {"--stall"}},
      {"late", {"--answer-delay-ms", "6000"}},
      {"slow", {"--answer-delay-ms", "1500"}},
      {"errresp", {"--error-answers", "response"}},
      {"errbare", {"--error-answers", "bare"}},
      {"magic", {"--bad-magic"}},
      {"oversized", {"--oversized"}},
      {"badheaders", {"--bad-frame-headers"}},
      {"wedged", {"--stalled-body", "silent", "--no-push"}},
  };
  return kCams;
}

// One tailnet for the whole program, its camera nodes forwarding to the
// fault cameras above in that order; its processes end with the program.
class World : public LabWorld<World> {
 public:
  std::string Ip(const std::string& name) const {
    for (size_t i = 0; i < FaultCameras().size(); ++i) {
      if (name == FaultCameras()[i].name) return info["cameras"][i]["ip"];
    }
    return "";
  }
  bool RestartCamera(const std::string& name) {
    for (size_t i = 0; i < FaultCameras().size(); ++i) {
      if (name != FaultCameras()[i].name) continue;
      cams[i] = StartCamera(dir.path(), name, ports[i], FaultCameras()[i].flags);
      return cams[i] != nullptr;
    }
    return false;
  }
  void KillCamera(const std::string& name) {
    for (size_t i = 0; i < FaultCameras().size(); ++i) {
      if (name == FaultCameras()[i].name) cams[i]->Kill(SIGKILL);
    }
  }

  std::vector<int> ports;
  std::vector<std::unique_ptr<Background>> cams;
  std::string why;

 private:
  friend class LabWorld<World>;
  World() {
    std::string forward;
    for (const auto& c : FaultCameras()) {
      ports.push_back(FreePort());
      cams.push_back(StartCamera(dir.path(), c.name, ports.back(), c.flags));
      if (!cams.back()) {
        why = std::string("camera ") + c.name + " did not start";
        return;
      }
      forward += (forward.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(ports.back());
    }
    if (!StartLab({"--forward", forward})) why = "kiv-lab up: " + up.Output();
  }
};

class CameraFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::Get().ok()) GTEST_SKIP() << "no lab: " << World::Get().why;
  }
  RunResult Client(const std::string& command, const std::string& camera, std::vector<std::string> extra = {},
                   int timeout_ms = 60000) {
    const auto& info = World::Get().info;
    std::vector<std::string> args = {command};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::vector<std::string> node = {"--login-server", info["login_server"], "--authkey", info["auth_key"],
                                           "--state-dir", home_ / "state", "--hostname", "fault-client", "--ephemeral"};
    args.insert(args.end(), node.begin(), node.end());
    args.push_back(World::Get().Ip(camera));
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"SSL_CERT_FILE", info["ca_file"]}};
    o.cwd = work_.path();
    o.timeout_ms = timeout_ms;
    return RunProgram(BinDir() + "/kiv-client", args, o);
  }
  // The log without the "mesh up" line every camera command writes first.
  static std::string Log(const RunResult& r) {
    std::string log = WithoutTimes(r.err);
    if (log.rfind("mesh up: ", 0) == 0) log = log.substr(log.find('\n') + 1);
    return log;
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(work_ / dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // kiv-client serve on a free port of this machine, joined to the lab.
  std::unique_ptr<Background> StartServe(int port, const std::string& name) {
    const auto& info = World::Get().info;
    std::vector<std::string> args = {BinDir() + "/kiv-client", "serve", "--port", std::to_string(port)};
    const std::vector<std::string> node = {"--login-server", info["login_server"], "--authkey", info["auth_key"],
                                           "--state-dir", home_ / (name + "-state"), "--hostname", name,
                                           "--ephemeral"};
    args.insert(args.end(), node.begin(), node.end());
    ::setenv("SSL_CERT_FILE", std::string(info["ca_file"]).c_str(), 1);
    auto serve = std::make_unique<Background>();
    if (!serve->Start(args, work_ / (name + ".out"), "Joined tailnet")) return nullptr;
    if (!WaitUntilListening(port)) return nullptr;
    return serve;
  }
  // One whole request, waiting long enough for the bridge's 5 s answer limit.
  static std::optional<webui::testing::Response> Get(int port, const std::string& target,
                                                     const std::string& method = "GET") {
    auto c = webui::testing::HttpConn::Dial(port);
    if (!c || !c->SendRequest(method, target)) return std::nullopt;
    auto r = c->ReadHead(std::chrono::seconds(20));
    if (!r || !c->ReadBody(&*r, std::chrono::seconds(20))) return std::nullopt;
    return r;
  }

  TempDir home_, work_;
};

// What a user sees from status and frame when the camera misbehaves. A lost
// connection reads either way, as the waiter sees the close or the failed
// answer first.
TEST_F(CameraFaults, StatusAndFrameReportEachFaultAndExitOne) {
  struct Case {
    std::string camera, command, log;
  } cases[] = {
      {"close", "frame", "Capture failed: (capture: connection closed|capture error: DISCONNECTED: connection lost)\n"},
      {"stall", "status", "Failed to get status: get_status: timeout waiting for response \\(reqID=1\\)\n"},
      {"stall", "frame", "Capture failed: capture: timeout waiting for response \\(reqID=1\\)\n"},
      {"late", "status", "Failed to get status: get_status: timeout waiting for response \\(reqID=1\\)\n"},
      {"errresp", "status", "Failed to get status: status error: SIMULATED_FAULT: error answers are switched on\n"},
      {"errresp", "frame", "Capture failed: capture error: SIMULATED_FAULT: error answers are switched on\n"},
      {"errbare", "status", "Failed to get status: status error: SIMULATED_FAULT: error answers are switched on\n"},
      {"errbare", "frame", "Capture failed: capture error: SIMULATED_FAULT: error answers are switched on\n"},
      {"magic", "status", "Failed to get status: (get_status: connection closed|status error: DISCONNECTED: connection lost)\n"},
      {"magic", "frame", "Capture failed: (capture: connection closed|capture error: DISCONNECTED: connection lost)\n"},
      {"oversized", "status", "Failed to get status: (get_status: connection closed|status error: DISCONNECTED: connection lost)\n"},
      {"oversized", "frame", "Capture failed: (capture: connection closed|capture error: DISCONNECTED: connection lost)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera + " " + c.command);
    RunResult r = Client(c.command, c.camera, c.command == "frame" ? std::vector<std::string>{"-o", "shot.jpg"}
                                                                     : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(Log(r), std::regex(c.log))) << r.err;
    EXPECT_FALSE(std::filesystem::exists(work_ / "shot.jpg"));
  }
}

TEST_F(CameraFaults, ALateButInTimeAnswerIsStillTaken) {
  RunResult r = Client("status", "slow");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"type\": \"status\",\n", 0), 0u) << r.out;
}

TEST_F(CameraFaults, FrameFailureLeavesAnEarlierFileAlone) {
  std::ofstream(work_ / "shot.jpg") << "earlier picture";
  RunResult r = Client("frame", "close", {"-o", "shot.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadAll(work_ / "shot.jpg"), "earlier picture");
}

// A stream whose camera ends the connection is a normal end: the summary and
// status 0, and every file written is a whole picture.
TEST_F(CameraFaults, StreamEndsCleanlyWhenTheCameraBreaksOff) {
  struct Case {
    std::string camera;
    std::string log;  // after the mesh line; may hold the set-FPS warning
  } cases[] = {
      {"close", "(Warning: failed to set FPS: (connection closed|DISCONNECTED: connection lost)\n)?"},
      {"magic", "Warning: failed to set FPS: (connection closed|DISCONNECTED: connection lost)\n"},
      {"oversized", "Warning: failed to set FPS: (connection closed|DISCONNECTED: connection lost)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    std::string dir = "out-" + c.camera;
    RunResult r = Client("stream", c.camera, {"--count", "5", "-d", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(Log(r), std::regex(c.log))) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nSaved (\\d+) frames to " + dir + "\n$"))) << r.out;
    EXPECT_LT(std::stoi(m[1]), 5);
    EXPECT_EQ(Files(dir).size(), static_cast<size_t>(std::stoi(m[1])));
    for (const auto& f : Files(dir)) {
      std::string jpeg = ReadAll(work_ / (dir + "/" + f));
      ASSERT_GE(jpeg.size(), 4u);
      EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
      EXPECT_NE(jpeg.find("\xFF\xD9"), std::string::npos) << f << " is cut short";
    }
  }
}

TEST_F(CameraFaults, FramesWithUnreadableHeadersAreSkipped) {
  RunResult r = Client("stream", "badheaders", {"--count", "4", "-d", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Log(r), "");
  auto files = Files("out");
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    int index = std::stoi(f.substr(6, 5));
    EXPECT_EQ(index % 2, 0) << f << ": frames with odd indexes carry the unreadable headers";
  }
}

TEST_F(CameraFaults, CameraErrorsOnTheFrameRateAreOnlyAWarning) {
  RunResult r = Client("stream", "errresp", {"--count", "2", "-d", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(Log(r), std::regex("Warning: failed to set FPS: .+\n"))) << r.err;
  EXPECT_EQ(Files("out").size(), 2u);
}

TEST_F(CameraFaults, CameraRestartFailsOneRunAndTheNextWorks) {
  ASSERT_EQ(Client("status", "restart").status, 0);
  World::Get().KillCamera("restart");
  RunResult down = Client("status", "restart");
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(std::regex_match(Log(down), std::regex("Failed to (connect|get status): .+\n"))) << down.err;
  ASSERT_TRUE(World::Get().RestartCamera("restart"));
  RunResult up = Client("status", "restart");
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.out.find("\"online\": true"), std::string::npos) << up.out;
}


// The bridge in front of a camera that stalls: the request for it fails after
// the 5 s answer limit with 502, and a camera that works is served meanwhile.
TEST_F(CameraFaults, ServeAnswersOtherCamerasWhileOneStalls) {
  const int port = FreePort();
  auto serve = StartServe(port, "fault-serve");
  ASSERT_TRUE(serve) << "serve did not start";
  auto get = [port](const std::string& target) { return Get(port, target); };
  // Connect first, so that the stalled request waits for its answer only.
  auto warm = get("/api/status?camera=" + World::Get().Ip("restart"));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200) << warm->body;
  auto stalled = std::async(std::launch::async, [&] { return get("/api/status?camera=" + World::Get().Ip("stall")); });
  auto healthy = get("/api/status?camera=" + World::Get().Ip("restart"));
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200) << healthy->body;
  EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the stalled camera's request ended before the 5 s limit";
  auto s = stalled.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 502);
  EXPECT_TRUE(std::regex_search(s->body, std::regex("timeout waiting for response \\(reqID=\\d+\\)"))) << s->body;
}


// A camera wedged inside a frame (it announced 8 MiB and sends no more):
// requests fail while it hangs, its session ends once the frame has made no
// progress for 10 s, and the next request connects anew to the camera, which
// answers again.
TEST_F(CameraFaults, ServeReplacesASessionWedgedInsideAFrame) {
  const int port = FreePort();
  auto serve = StartServe(port, "wedge-serve");
  ASSERT_TRUE(serve) << "serve did not start";
  const std::string ip = World::Get().Ip("wedged");
  auto status = Get(port, "/api/status?camera=" + ip);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  // The capture's answer is the frame that never ends.
  auto capture = Get(port, "/api/capture?camera=" + ip, "POST");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->status, 502);
  EXPECT_TRUE(std::regex_search(capture->body, std::regex("^capture failed: capture: timeout waiting for response")))
      << capture->body;
  std::optional<webui::testing::Response> later;
  for (int i = 0; i < 30; ++i) {
    later = Get(port, "/api/status?camera=" + ip);
    if (later && later->status == 200) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200) << later->body;
  EXPECT_NE(serve->Output().find("cached connection to " + ip + " is dead; reconnecting"), std::string::npos)
      << serve->Output();
}

}  // namespace
}  // namespace kiv::faults
