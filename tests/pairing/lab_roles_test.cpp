// The kiv-lab pairing and headscale roles as programs: their flags, their
// printed links and URL, and the misbehaviour switches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "discovery/registry.h"
#include "lab_ca.h"
#include "pairing/pairing_link.h"
#include "support/child_guard.h"
#include "temp_dir.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;

// A kiv-lab role running as a child; its "key value" lines up to "ready".
class LabProcess {
 public:
  // Forks the program with its stdout on a pipe, collects what it prints until "ready", then
  // parses it. Failures and the 10-second limit raise nothing here: the map just stays empty or
  // partial, which is why the tests first assert that a key they need is present.
  explicit LabProcess(std::vector<std::string> args) {
    const char* dir = std::getenv("KIV_BIN_DIR");
    std::string path = std::string(dir ? dir : ".") + "/kiv-lab";
    args.insert(args.begin(), path);
    // These pointers lead into the strings of args, so the array is built after the insert above,
    // which may move them. execv needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC closes both pipe ends on exec, while the copy that dup2 puts on descriptor 1 does
    // not inherit the flag. The role thus keeps just its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = test::ForkTiedChild();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Waiting in 200 ms slices lets the loop test the deadline even when the child prints
      // nothing. A timeout and an interrupted poll are both simply retried.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file means the child has gone, for example through _exit(127) after a failed exec.
      // It shows up because the parent closed its own write end, and it saves waiting out the
      // deadline.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // Without a final newline nl is npos and the count is huge, but substr cuts it at the end of
      // the text.
      std::string line = text.substr(start, nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      auto sp = line.rfind(' ');
      // The key runs to the first space and the value starts after the last one, so "a b c" stores
      // "c" under "a". A line with no space, such as "ready", is dropped.
      if (sp != std::string::npos) lines_[line.substr(0, line.find(' '))] = line.substr(sp + 1);
    }
  }
  ~LabProcess() {
    test::EndChildGroup(pid_);
  }
  std::string operator[](const std::string& key) const {
    auto it = lines_.find(key);
    return it == lines_.end() ? std::string() : it->second;
  }

 private:
  pid_t pid_ = -1;
  std::map<std::string, std::string> lines_;
};

TEST(LabPairingRole, RedeemsItsLinksAndMisbehavesOnRequest) {
  testing_util::TempDir dir;
  std::string ca = dir / "ca.pem";
  LabProcess lab({"pairing", "--ca-out", ca, "--auth-key", "tskey-lab", "--login-server", "https://hs.lab.example",
                  "--camera-id", "cam-9", "--camera-name", "Shed"});
  ASSERT_FALSE(lab["url"].empty());
  ASSERT_EQ(lab["ca-file"], ca);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  http::Client client(5s);

  auto agent = RedeemLink(Scope::Background(), client, lab["agent-link"], false);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  EXPECT_EQ(agent->login_server, "https://hs.lab.example");
  EXPECT_EQ(agent->auth_key, "tskey-lab");
  // A link works once: redeeming the same one again gets 410, although the first try succeeded.
  auto reused = RedeemLink(Scope::Background(), client, lab["agent-link"], false);
  EXPECT_EQ(reused.error().message(), "pairing server returned HTTP 410");

  auto camera = RedeemLink(Scope::Background(), client, lab["camera-link"], true);
  ASSERT_TRUE(camera.ok()) << camera.error().message();
  EXPECT_EQ(camera->camera_name, "Shed");
  // The endpoint saved for later lookups is built on the URL the role printed, including its port.
  EXPECT_EQ(camera->camera_endpoint, lab["url"] + "/api/cameras/resolve");
}

TEST(LabPairingRole, MisbehaviourSwitches) {
  testing_util::TempDir dir;
  std::string ca = dir / "ca.pem";
  struct Case {
    std::vector<std::string> flags;
    // Compared as a prefix, since the text after "contact pairing server: " comes from the failed
    // request.
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--status", "503"}, "pairing server returned HTTP 503"},
      {{"--redirect", "https://127.0.0.1:9/"}, "pairing server returned HTTP 302"},
      {{"--malformed"}, "invalid pairing response"},
      {{"--oversize"}, "invalid pairing response"},
      {{"--delay-ms", "3000"}, "contact pairing server: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pairing", "--ca-out", ca, "--auth-key", "k"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    LabProcess lab(args);
    ASSERT_FALSE(lab["agent-link"].empty()) << c.flags[0];
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // The 500 ms timeout is well below the 3000 ms of the --delay-ms row, so that row fails in the
    // client and not through a server answer.
    auto got = RedeemLink(Scope::Background(), http::Client(500ms), lab["agent-link"], false);
    ASSERT_FALSE(got.ok()) << c.flags[0];
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
  }
}

TEST(LabPairingRole, PresentsACertificateFromAnotherLabCa) {
  testing_util::TempDir dir;
  auto ca = kivlab::LabCa::Create();
  ASSERT_TRUE(ca.ok());
  auto cert = ca->IssueLocalhostCert();
  ASSERT_TRUE(cert.ok());
  // An Error converts to true on failure, so ASSERT_FALSE here means that the file was written.
  ASSERT_FALSE(ca->WriteCertFile(dir / "ca.pem"));
  testing_util::WriteAll(dir / "cert.pem", cert->cert_pem);
  testing_util::WriteAll(dir / "key.pem", cert->key_pem);
  LabProcess lab({"pairing", "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--ca-out", dir / "own-ca.pem",
                  "--auth-key", "k"});
  ASSERT_FALSE(lab["agent-link"].empty());
  // With --cert and --key given, the role prints no ca-file line and leaves --ca-out unwritten.
  // The redeem below can then succeed only by trusting the CA file this test wrote.
  EXPECT_EQ(lab["ca-file"], "") << "no CA of its own";
  EXPECT_FALSE(std::filesystem::exists(dir / "own-ca.pem"));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto got = RedeemLink(Scope::Background(), http::Client(5s), lab["agent-link"], false);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->auth_key, "k");
}

TEST(LabHeadscaleRole, ServesNodesForBothApiGenerations) {
  testing_util::TempDir dir;
  testing_util::WriteAll(dir / "nodes.json",
                         R"([{"givenName":"camera-1","online":true,"ipAddresses":["100.64.0.1"]},)"
                         R"({"givenName":"camera-2","online":false,"ipAddresses":["100.64.0.2"]}])");
  for (const char* api : {"machine", "node"}) {
    LabProcess lab({"headscale", "--api-key", "hskey-api-lab", "--api", api, "--nodes", dir / "nodes.json"});
    ASSERT_FALSE(lab["url"].empty()) << api;
    auto cams = discovery::NewRegistry(lab["url"], "hskey-api-lab").DiscoverCameras();
    ASSERT_TRUE(cams.ok()) << cams.error().message();
    // camera-2 is offline in nodes.json and is left out, so one entry remains whichever API the
    // role serves.
    EXPECT_EQ(*cams, (std::vector<discovery::CameraInfo>{{"camera-1", "100.64.0.1"}})) << api;
    auto denied = discovery::NewRegistry(lab["url"], "wrong").DiscoverCameras();
    EXPECT_EQ(denied.error().message(), "headscale returned status 401");
  }
}

}  // namespace
}  // namespace kiv::pairing
