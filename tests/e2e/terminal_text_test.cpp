// Peers that try to take over the user's terminal: cameras whose answers and
// a pairing server whose host and camera names hold escape sequences, other
// control characters and a NUL. The real kiv-client runs with its standard
// output on a pseudo-terminal (the text must arrive escaped) and on a pipe
// (every byte as it came); its log lines are escaped either way.
#include <regex>
#include <sstream>

#include "../faults/fault_world.h"
#include "camera/simulator.h"
#include "common/quote.h"
#include "pairing/pairing_server.h"

namespace kiv::e2e {
namespace {

using namespace std::literals;
using faults::Background;
using faults::ReadAll;
using faults::StartCamera;

struct HostileCamera {
  const char* name;
  std::vector<std::string> flags;
};

const std::vector<HostileCamera>& HostileCameras() {
  static const std::vector<HostileCamera> kCams = {
      {"header", {"--hostile-text", "header"}},
      {"json", {"--hostile-text", "json"}},
      {"unicode", {"--hostile-text", "unicode"}},
      {"errors", {"--hostile-text", "header", "--error-answers", "response"}},
  };
  return kCams;
}

// The camera name the pairing server reports: a clear screen, DEL, the
// one-byte CSI and a right-to-left override (no NUL: it travels in argv).
const std::string kHostileCameraName =
    "Porch\x1b[2J\x7f\xc2\x9b"
    "31m\xe2\x80\xae"
    "gpj.exe";

// A local tailnet whose camera nodes forward to the hostile cameras above,
// and a pairing server of its own that hands out hostile names.
class World {
 public:
  static World& Get() {
    static World w;
    return w;
  }
  bool ok() const { return why.empty(); }
  std::string Ip(const std::string& name) const {
    for (size_t i = 0; i < HostileCameras().size(); ++i) {
      if (name == HostileCameras()[i].name) return info["cameras"][i]["ip"];
    }
    return "";
  }
  void Stop() {
    pairing.Kill(SIGKILL);
    up.Kill(SIGKILL);
    for (auto& c : cams) c->Kill(SIGKILL);
  }

  TempDir dir;
  std::vector<std::unique_ptr<Background>> cams;
  Background up, pairing;
  nlohmann::json info;
  std::string why, agent_link, camera_link, ca_file;

 private:
  World() {
    std::string forward;
    for (const auto& c : HostileCameras()) {
      const int port = test::FreePort();
      cams.push_back(StartCamera(dir.path(), c.name, port, c.flags));
      if (!cams.back()) {
        why = std::string("camera ") + c.name + " did not start";
        return;
      }
      forward += (forward.empty() ? "" : ",") + "127.0.0.1:"s + std::to_string(port);
    }
    if (!up.Start({BinDir() + "/kiv-lab", "up", "--dir", dir / "world", "--forward", forward}, dir / "up.out",
                  "\nready\n")) {
      why = "kiv-lab up: " + up.Output();
      return;
    }
    info = nlohmann::json::parse(ReadAll(dir / "world/lab.json"), nullptr, false);
    if (info.is_discarded()) {
      why = "lab.json unreadable";
      return;
    }
    // The pairing server presents the lab's certificate: the lab's CA file
    // is all the client trusts.
    auto out = pairing.Start(
        {BinDir() + "/kiv-lab", "pairing", "--cert", info["cert_file"], "--key", info["key_file"], "--login-server",
         info["login_server"], "--auth-key", info["auth_key"], "--hostile-hostname", "--camera-id", "cam-evil",
         "--camera-name", kHostileCameraName, "--camera-address", Ip("header")},
        dir / "pairing.out", "\nready\n");
    if (!out) {
      why = "kiv-lab pairing: " + pairing.Output();
      return;
    }
    std::istringstream lines(*out);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("agent-link ", 0) == 0) agent_link = l.substr(11);
      if (l.rfind("camera-link cam-evil ", 0) == 0) camera_link = l.substr(21);
    }
    ca_file = info["ca_file"];
  }
};

// The world goes down with the test program, also when a test failed.
class WorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override { World::Get().Stop(); }
};
[[maybe_unused]] const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

// Bytes a terminal acts on: C0 controls but newline and tab, DEL, and the
// C1 controls in their UTF-8 form.
bool HasTerminalControls(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

class TerminalText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::Get().ok()) GTEST_SKIP() << "no lab: " << World::Get().why;
  }

  // Runs kiv-client; its standard output is a terminal when on_terminal.
  RunResult Client(std::vector<std::string> args, bool on_terminal, const std::string& input = "") {
    test::RunOptions o;
    o.inherit_env = false;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"HOME", home_.path()}, {"SSL_CERT_FILE", World::Get().ca_file}};
    o.input = input;
    o.cwd = work_.path();
    o.timeout_ms = 60000;
    o.out_terminal = on_terminal;
    return test::RunProgram(BinDir() + "/kiv-client", args, o);
  }
  // A camera command with the registration flags before the address.
  RunResult Camera(const std::string& command, const std::string& camera, bool on_terminal,
                   std::vector<std::string> extra = {}) {
    const auto& info = World::Get().info;
    std::vector<std::string> args = {command};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::vector<std::string> node = {"--login-server", info["login_server"], "--authkey",
                                           info["auth_key"], "--state-dir",        home_ / "state",
                                           "--hostname",     "term-client",        "--ephemeral"};
    args.insert(args.end(), node.begin(), node.end());
    args.push_back(World::Get().Ip(camera));
    return Client(args, on_terminal);
  }

  TempDir home_, work_;
};

TEST_F(TerminalText, StatusOnATerminalShowsControlCharactersEscaped) {
  struct Case {
    std::string camera, want;
  } cases[] = {
      // Not JSON: shown as it came, escaped.
      {"header",
       "\\x1b]0;pwned\\a\\x1b[2J\\x1b[Hcamera status\\x00after the NUL\\rover\\x1b[31mred\\u009b0m\n"
       "\tK\xc3\xbc"
       "che\\x7f\n"},
      // Raw control bytes make it no valid JSON: shown as it came, escaped.
      {"json",
       "{\"type\":\"status\",\"note\":\"\\x1b]0;pwned\\a\\x1b[2J\",\"name\":\"cam\\x00era\",\"line\":\"a\\rb\"}\n"},
      // Valid JSON: re-indented, then escaped.
      {"unicode",
       "{\n"
       "  \"type\": \"status\",\n"
       "  \"name\": \"del\\x7f csi\\u009b31m nel\\u0085 rlo\\u202egpj.exe sep\\u2028 K\xc3\xbc"
       "che\",\n"
       "  \"escaped\": \"\\u001b[31m\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    RunResult r = Camera("status", c.camera, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_FALSE(HasTerminalControls(r.out));
    EXPECT_FALSE(HasTerminalControls(r.err)) << r.err;
  }
}

TEST_F(TerminalText, StatusThroughAPipeKeepsEveryByte) {
  using Mode = kivlab::camera::SimulatorOptions::HostileText;
  struct Case {
    std::string camera, want;
  } cases[] = {
      {"header", kivlab::camera::HostileStatusHeader(Mode::kHeader) + "\n"},
      {"json", kivlab::camera::HostileStatusHeader(Mode::kJson) + "\n"},
      {"unicode",
       "{\n"
       "  \"type\": \"status\",\n"
       "  \"name\": \"del\x7f csi\xc2\x9b"
       "31m nel\xc2\x85 rlo\xe2\x80\xae"
       "gpj.exe sep\\u2028 K\xc3\xbc"
       "che\",\n"
       "  \"escaped\": \"\\u001b[31m\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    RunResult r = Camera("status", c.camera, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_FALSE(HasTerminalControls(r.err)) << r.err;
  }
}

// The code and message of an error answer end up in the fatal log line:
// escaped on any standard error, one line whatever they hold.
TEST_F(TerminalText, ErrorAnswersAreEscapedInTheLogLine) {
  const std::string error = "E\\x1b[31mVIL\\x00X: bad\\x1b]0;pwned\\a news\\r\\n10:00:00 forged line\\x1b[2K";
  struct Case {
    std::string command;
    std::vector<std::string> extra;
    std::string log;
  } cases[] = {
      {"status", {}, "Failed to get status: status error: " + error + "\n"},
      {"frame", {"-o", "shot.jpg"}, "Capture failed: capture error: " + error + "\n"},
  };
  for (bool on_terminal : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + (on_terminal ? " on a terminal" : " piped"));
      RunResult r = Camera(c.command, "errors", on_terminal, c.extra);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      const std::string log = WithoutTimes(r.err);
      ASSERT_EQ(log.rfind("mesh up: ", 0), 0u) << log;
      EXPECT_EQ(log.substr(log.find('\n') + 1), c.log);
      EXPECT_FALSE(HasTerminalControls(r.err)) << r.err;
    }
  }
}

// The host name from the pairing server in "Paired as": escaped on a
// terminal, the bytes as they came through a pipe, escaped in the log.
TEST_F(TerminalText, PairedAsShowsTheHostNameSafely) {
  ASSERT_FALSE(World::Get().agent_link.empty());
  const std::string state = home_ / "state";
  RunResult piped = Client({"pair", "--state-dir", state}, false, World::Get().agent_link + "\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::string prefix = "Paired as "s + std::string(kivlab::kHostileHostName) + " (";
  ASSERT_EQ(piped.out.rfind(prefix, 0), 0u) << Quote(piped.out);
  const std::string ip_part = piped.out.substr(prefix.size());  // "100.x.y.z)\n"
  EXPECT_TRUE(std::regex_match(ip_part, std::regex(R"(100\.\d+\.\d+\.\d+\)\n)"))) << ip_part;
  const std::string escaped_host = "agent-\\x1b]0;pwned\\a\\x1b[2J\\x00cut\\rover\\u009b31mred";
  EXPECT_NE(piped.err.find(" mesh up: hostname=" + escaped_host + " ip="), std::string::npos) << piped.err;
  EXPECT_FALSE(HasTerminalControls(piped.err.substr(std::string("Paste Agent pairing link: ").size()))) << piped.err;

  // Again from the saved pairing, now on a terminal.
  RunResult shown = Client({"pair", "--state-dir", state}, true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("Paired as " + escaped_host + " (", 0), 0u) << Quote(shown.out);
  EXPECT_FALSE(HasTerminalControls(shown.out)) << Quote(shown.out);
  EXPECT_FALSE(HasTerminalControls(shown.err)) << shown.err;
}

// A camera's name from the pairing server: "Paired camera %q" quotes it
// always; the cameras listing is JSON, escaped further on a terminal only.
TEST_F(TerminalText, CameraNamesFromThePairingServer) {
  ASSERT_FALSE(World::Get().camera_link.empty());
  const std::string state = home_ / "state";
  RunResult paired = Client({"pair", "--device", "--state-dir", state}, true, World::Get().camera_link + "\n");
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "Paired camera \"Porch\\x1b[2J\\x7f\\u009b31m\\u202egpj.exe\"\n");

  RunResult piped = Client({"cameras", "--state-dir", state}, false);
  ASSERT_EQ(piped.status, 0) << piped.err;
  // JSON escapes the C0 controls itself; DEL, C1 and format characters are
  // valid in JSON strings and stay.
  const std::string json_name =
      "Porch\\u001b[2J\x7f\xc2\x9b"
      "31m\xe2\x80\xae"
      "gpj.exe";
  EXPECT_TRUE(std::regex_search(piped.out, std::regex("^\\[\\{\"id\":\"[0-9a-f]{64}\",\"name\":\"")));
  EXPECT_NE(piped.out.find("\"name\":\"" + json_name + "\",\"online\":true}]\n"), std::string::npos)
      << Quote(piped.out);

  RunResult shown = Client({"cameras", "--state-dir", state}, true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"name\":\"Porch\\u001b[2J\\x7f\\u009b31m\\u202egpj.exe\",\"online\":true}]\n"),
            std::string::npos)
      << Quote(shown.out);
  EXPECT_FALSE(HasTerminalControls(shown.out));
}

}  // namespace
}  // namespace kiv::e2e
