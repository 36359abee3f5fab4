// Every camera command as a user runs it, against a local tailnet.
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "lab.h"
#include "support/free_port.h"

namespace kiv::e2e {
namespace {

// Each test has its own home and working directory, so node state and saved frames do not carry
// over, while the lab itself is shared through Lab::Get(). Without a lab the tests are skipped,
// not failed.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Lab::Get().ok()) GTEST_SKIP() << "no lab: " << Lab::Get().why();
  }
  RunResult Client(std::vector<std::string> args, const std::vector<std::string>& node_flags = {}, RunOptions o = {}) {
    // Node flags go right after the subcommand, ahead of any address, because the client stops
    // parsing flags at the first address. args must therefore hold at least the subcommand.
    args.insert(args.begin() + 1, node_flags.begin(), node_flags.end());
    // emplace keeps an entry that is already there, so a variable set by the test wins over the
    // lab's value.
    for (const auto& [k, v] : Lab::Get().Env(home_.path())) o.env.emplace(k, v);
    // Relative output paths in the tests are resolved against work_ through this default.
    if (o.cwd.empty()) o.cwd = work_.path();
    return RunProgram(BinDir() + "/kiv-client", args, o);
  }
  std::vector<std::string> Flags() { return Lab::Get().NodeFlags(home_ / "state"); }

  TempDir home_, work_;
};

// "mesh up: ..." is the only log line of a successful camera command.
void ExpectOnlyUpLine(const RunResult& r) {
  // regex_match has to cover the whole of stderr, so one extra log line makes it fail. Only the
  // time, the address digits and the port may vary.
  std::regex up(R"(^\d\d:\d\d:\d\d mesh up: hostname=e2e-client ip=100\.\d+\.\d+\.\d+ control=https://127\.0\.0\.1:\d+\n$)");
  EXPECT_TRUE(std::regex_match(r.err, up)) << r.err;
}

TEST_F(Commands, StatusPrintsTheReplyReindented) {
  RunResult r = Client({"status", Lab::Get().Camera(0)}, Flags());
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectOnlyUpLine(r);
  EXPECT_EQ(r.out.rfind("{\n  \"type\": \"status\",\n  \"online\": true,\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  \"note\": \"\\u003clab\\u003e \\u0026 co\"\n}\n"), std::string::npos) << r.out;
}

TEST_F(Commands, StreamSavesExactlyTheCountAndSummarises) {
  std::vector<std::string> args = {"stream", "--count", "3", "-d", "out/frames", "--fps", "10"};
  for (const auto& f : Flags()) args.push_back(f);
  // The address comes last, since flags written after it would be ignored.
  args.push_back(Lab::Get().Camera(1));
  RunResult r = Client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectOnlyUpLine(r);
  // The {3} ties the number of progress lines to --count 3, and the match covers all of stdout.
  // The directory is checked separately below, so a frame saved but not reported would show up
  // there.
  std::regex want(
      "Streaming from 100\\.\\d+\\.\\d+\\.\\d+, saving to out/frames \\.\\.\\.\n"
      "(  \\[\\d\\] out/frames/frame_\\d{5}_\\d{13}\\.jpg \\(\\d+ bytes, 640x360\\)\n){3}"
      "\nSaved 3 frames to out/frames\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(work_ / "out/frames")) {
    ++files;
    std::ifstream f(e.path(), std::ios::binary);
    unsigned char soi[2] = {};
    f.read(reinterpret_cast<char*>(soi), 2);
    // FF D8 is the marker that opens every JPEG file, which shows that image data was written and
    // not just a file of some kind.
    EXPECT_EQ(soi[0], 0xFF);
    EXPECT_EQ(soi[1], 0xD8);
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }
  EXPECT_EQ(files, 3);
}

TEST_F(Commands, StreamFlagsAfterTheAddressAreNotFlags) {
  // Parsing stops at the address: "-d elsewhere" is ignored, frames go to ./frames,
  // and the node flags written after it are not seen either.
  std::vector<std::string> args = {"stream", "--count", "1"};
  for (const auto& f : Flags()) args.push_back(f);
  args.push_back(Lab::Get().Camera(2));
  args.push_back("-d");
  args.push_back("elsewhere");
  RunResult r = Client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The default directory was used, so the "-d elsewhere" after the address had no effect.
  EXPECT_TRUE(std::filesystem::is_directory(work_ / "frames"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "elsewhere"));
  EXPECT_NE(r.out.find("saving to ./frames ..."), std::string::npos) << r.out;
}

TEST_F(Commands, StreamIntoADirectoryThatCannotBeMade) {
  // The temporary stream closes at the end of this statement, so a plain file named "taken" is in
  // place before the client starts. It cannot also serve as the parent directory of "taken/sub".
  std::ofstream(work_ / "taken") << "a file";
  std::vector<std::string> args = {"stream", "-d", "taken/sub"};
  for (const auto& f : Flags()) args.push_back(f);
  args.push_back(Lab::Get().Camera(0));
  RunResult r = Client(args);
  EXPECT_EQ(r.status, 1);
  // The message gives the full path asked for and then the part that failed, "taken". As this is
  // all of stderr, with no "mesh up" line, the directory is tried before the node reports itself
  // up.
  EXPECT_EQ(WithoutTimes(r.err), "Failed to create directory taken/sub: mkdir taken: not a directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Commands, FrameByAddressWritesTheFile) {
  std::vector<std::string> args = {"frame", "-o", "snaps/one.jpg"};
  for (const auto& f : Flags()) args.push_back(f);
  args.push_back(Lab::Get().Camera(0));
  RunResult r = Client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectOnlyUpLine(r);
  // The group captures the reported byte count, which is compared below with the real size of the
  // file.
  std::regex want(R"(Frame saved to snaps/one\.jpg \((\d+) bytes, 640x360\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, want)) << r.out;
  EXPECT_EQ(std::to_string(std::filesystem::file_size(work_ / "snaps/one.jpg")), m[1].str());
  // The client had to create snaps itself, as the test only names it in the path.
  EXPECT_EQ(std::filesystem::status(work_ / "snaps").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(Commands, UnknownPeerAddressIsAClearConnectError) {
  std::vector<std::string> args = {"status"};
  for (const auto& f : Flags()) args.push_back(f);
  args.push_back("100.64.99.99");
  RunResult r = Client(args);
  EXPECT_EQ(r.status, 1);
  // A substring is searched for because other log lines may stand before the error.
  EXPECT_NE(WithoutTimes(r.err).find("Failed to connect: connect to 100.64.99.99:8080: dial 100.64.99.99:8080: no tailnet peer has address 100.64.99.99\n"),
            std::string::npos)
      << r.err;
}

// Each row supplies one flag more than the last, so the next missing one is reported: login
// server, then authkey, then hostname. "--hostname=" passes an empty value on purpose, and that
// counts as missing.
TEST_F(Commands, NodeStartErrorsInOrder) {
  const std::string cam = Lab::Get().Camera(0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"status", "--state-dir", home_ / "s1", cam}, "mesh: --login-server (or KIV_LOGIN_SERVER) is required\n"},
      {{"status", "--state-dir", home_ / "s1", "--login-server", "https://hs.example.com", cam},
       "mesh: --authkey (or KIV_AUTHKEY) is required\n"},
      {{"status", "--state-dir", home_ / "s1", "--login-server", "https://hs.example.com", "--authkey", "k",
        "--hostname=", cam},
       "mesh: --hostname (or KIV_HOSTNAME) is required\n"},
  };
  for (const auto& c : cases) {
    // No lab node flags are passed here, since they would fill in the very values whose absence is
    // tested.
    RunResult r = Client(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(WithoutTimes(r.err), c.want);
  }
  // A pairing file that is not valid is read before any flag is checked.
  std::filesystem::create_directories(home_ / "s2");
  std::ofstream(home_ / "s2/pairing.json") << R"({"hostname":"Agent-x","login_server":"https://hs.example.com"})";
  // No login server is given, so the saved pairing is consulted and its error comes before the one
  // about the missing flag.
  RunResult r = Client({"status", "--state-dir", home_ / "s2", cam});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutTimes(r.err), "mesh: read pairing: invalid saved pairing\n");
  // With a login server the pairing is not read: the authkey message comes first.
  r = Client({"status", "--state-dir", home_ / "s2", "--login-server", "https://hs.example.com", cam});
  EXPECT_EQ(WithoutTimes(r.err), "mesh: --authkey (or KIV_AUTHKEY) is required\n");
}

TEST_F(Commands, DiscoverListsTheLabCameras) {
  RunOptions o;
  // The doubled slash at the end must not disturb the request paths.
  o.env["HEADSCALE_URL"] = std::string(Lab::Get().info()["headscale_url"]) + "//";
  o.env["HEADSCALE_API_KEY"] = Lab::Get().info()["api_key"];
  // Discovery gets its server and key from the environment and is given no node flags.
  RunResult r = Client({"discover"}, {}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  // The name is followed by 13 spaces: the 8 characters of "camera-1" plus 13 put the address
  // after 21 characters. The \d+ allows for any number of cameras in the lab.
  std::regex want(
      "Found \\d+ camera\\(s\\):\n\n"
      "(  \\d\\. camera-\\d {13}100\\.64\\.\\d+\\.\\d+\n)+");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  EXPECT_NE(r.out.find("camera-1             " + Lab::Get().Camera(0) + "\n"), std::string::npos) << r.out;
}

using test::FreePort;

// A listening socket of the test's own occupies the port. Binding to port 0 lets the kernel choose
// it and getsockname reports which it is; the socket stays open until the client has exited, so
// the port cannot become free in between.
TEST_F(Commands, ServeWithThePortTakenFailsAfterJoining) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 1);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<std::string> args = {"serve", "--port", port};
  for (const auto& f : Flags()) args.push_back(f);
  args.push_back(Lab::Get().Camera(0));
  RunResult r = Client(args);
  ::close(s);
  EXPECT_EQ(r.status, 1);
  // The start line is printed before the server tries to take the port, so it appears even though
  // serving fails.
  EXPECT_EQ(r.out, "Starting Web UI on http://localhost:" + port + "/?camera=" + Lab::Get().Camera(0) + "\n");
  std::string err = WithoutTimes(r.err);
  // Joining comes first, so stderr holds the join line as well as the later server error.
  EXPECT_NE(err.find("Joined tailnet as e2e-client (IPv4=100."), std::string::npos) << err;
  EXPECT_NE(err.find("Server error: "), std::string::npos) << err;
}

TEST_F(Commands, ServeDiscoverWithoutKeyFailsAfterJoining) {
  // A free port rules out a port clash as the reason for the failure, leaving the missing
  // discovery settings.
  std::vector<std::string> args = {"serve", "--discover", "--port", std::to_string(FreePort())};
  for (const auto& f : Flags()) args.push_back(f);
  RunResult r = Client(args);
  EXPECT_EQ(r.status, 1);
  std::string err = WithoutTimes(r.err);
  EXPECT_NE(err.find("Joined tailnet as e2e-client"), std::string::npos) << err;
  EXPECT_NE(err.find("--discover requires --headscale-url and --api-key (or env vars)\n"), std::string::npos) << err;
}

// Passes recognisable keys through the environment and looks for them in the output of help texts,
// flag errors and failed connections. Both values contain "SENTINEL", so one search finds either.
// Exit codes are not checked, because these runs end in different ways.
TEST_F(Commands, SecretsNeverReachAnyStream) {
  const std::string sentinel_key = "tskey-SENTINEL-AUTHKEY-0000";
  const std::string sentinel_api = "SENTINEL-APIKEY-1111";
  RunOptions o;
  o.env["KIV_AUTHKEY"] = sentinel_key;
  o.env["HEADSCALE_API_KEY"] = sentinel_api;
  // Points the node at a local port where no control server is expected, so that runs which get as
  // far as connecting exercise their error messages too.
  o.env["KIV_LOGIN_SERVER"] = "http://127.0.0.1:1";
  const std::vector<std::vector<std::string>> runs = {
      {"status", "-h"}, {"stream", "-h"}, {"frame", "-h"}, {"serve", "-h"}, {"discover", "-h"},
      {"status", "--bogus"}, {"serve", "--discover", "--port", "1"}, {"status", "100.64.0.1"},
      {"discover", "--headscale-url", "http://127.0.0.1:1"},
  };
  for (const auto& args : runs) {
    // The keys in o.env take precedence over the lab's own variables, because Client() does not
    // overwrite entries already set.
    RunResult r = Client(args, {}, o);
    EXPECT_EQ(r.out.find("SENTINEL"), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_EQ(r.err.find("SENTINEL"), std::string::npos) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace kiv::e2e
