// Pairing as a user does it against a local tailnet: links from the lab's
// pairing server, `pair`, `pair --device`, `cameras`, `frame` on paired
// cameras and `status` from the saved pairing, with every stream checked
// and no secret in any of them.
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <regex>
#include <set>

#include "common/http_client.h"
#include "lab.h"
#include "support/free_port.h"

namespace kiv::e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::string TokenOf(const std::string& link) { return link.substr(link.find("#pair=") + 6); }

// The time stamps dropped, also from a log line that follows a prompt.
std::string Clean(const std::string& err) {
  for (const std::string prompt : {"Paste Agent pairing link: ", "Paste camera connection link: "}) {
    if (err.rfind(prompt, 0) == 0) return prompt + WithoutTimes(err.substr(prompt.size()));
  }
  return WithoutTimes(err);
}

// A log line as the client writes it, without its time stamp.
std::string Log(const std::string& message) { return message + "\n"; }

// A `kiv-lab pairing` of its own, for what the lab's server does not do:
// hand out a key the control server refuses, answer slowly, disappear, or
// report a camera without an address.
class OwnPairingServer {
 public:
  // Its certificate is the lab's, so the lab's CA file is all a client trusts.
  explicit OwnPairingServer(std::vector<std::string> extra) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const nlohmann::json& lab = Lab::Get().info();
    std::vector<std::string> args = {
        BinDir() + "/kiv-lab", "pairing",        "--cert",           lab["cert_file"], "--key",
        lab["key_file"],       "--login-server", lab["login_server"]};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = test::ForkTiedChild();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[4096];
    while (f && std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l == "ready") {
        ok_ = true;
        break;
      }
      if (l.rfind("url ", 0) == 0) url_ = l.substr(4);
      if (l.rfind("agent-link ", 0) == 0) agent_link_ = l.substr(11);
      if (l.rfind("camera-link ", 0) == 0) camera_link_ = l.substr(l.rfind(' ') + 1);
    }
    if (f) std::fclose(f);
    ca_file_ = Lab::Get().info()["ca_file"];
  }
  ~OwnPairingServer() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    test::EndChildGroup(pid_, SIGKILL);
    pid_ = -1;
  }
  bool ok() const { return ok_; }
  const std::string& agent_link() const { return agent_link_; }
  const std::string& camera_link() const { return camera_link_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string url_, agent_link_, camera_link_, ca_file_;
};

// The one log line of a node started from a pairing.
const std::string kUpLine =
    R"(mesh up: hostname=agent-[0-9a-f]{8} ip=100\.\d+\.\d+\.\d+ control=https://127\.0\.0\.1:\d+\n$)";

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Lab::Get().ok()) GTEST_SKIP() << "no lab: " << Lab::Get().why();
    ::setenv("SSL_CERT_FILE", std::string(Lab::Get().info()["ca_file"]).c_str(), 1);
    secrets_ = {Lab::Get().info()["auth_key"], Lab::Get().info()["api_key"], kRefusedKey};
  }

  // A fresh single-use link from the lab's pairing server (or another one).
  std::string NewLink(const std::string& query, const std::string& server = "", const std::string& ca = "") {
    ::setenv("SSL_CERT_FILE", (ca.empty() ? std::string(Lab::Get().info()["ca_file"]) : ca).c_str(), 1);
    http::Client c(std::chrono::seconds(10));
    auto req = http::NewRequest(
        "GET", (server.empty() ? std::string(Lab::Get().info()["pairing_url"]) : server) + "/lab/links?" + query);
    EXPECT_TRUE(req.ok());
    auto res = c.Do(Scope::Background(), *req, 4096);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    if (!res.ok() || res->status != 200) return "";
    std::string link = res->body.substr(0, res->body.find('\n'));
    secrets_.push_back(TokenOf(link));
    return link;
  }

  RunResult Client(const std::vector<std::string>& args, const std::string& input = "", const std::string& ca = "") {
    RunOptions o;
    o.env = Lab::Get().Env(home_.path());
    if (!ca.empty()) o.env["SSL_CERT_FILE"] = ca;
    o.input = input;
    o.cwd = work_.path();
    RunResult r = RunProgram(BinDir() + "/kiv-client", args, o);
    r.err = Clean(r.err);
    runs_.push_back(r);
    return r;
  }

  // Pairs one lab camera into state; gives its directory name.
  std::string PairCamera(const std::string& state, const std::string& id, const std::string& name) {
    RunResult r = Client({"pair", "--device", "--state-dir", state}, NewLink("kind=camera&camera=" + id) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Paired camera \"" + name + "\"\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("^Paste camera connection link: " + kUpLine))) << r.err;
    return Sha256Hex(std::string(Lab::Get().info()["pairing_url"]) + "/api/cameras/resolve\n" + id);
  }

  void TearDown() override {
    // Access tokens of every camera pairing made in this test are secrets too.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename() != "pairing.json") continue;
      auto j = nlohmann::json::parse(ReadAll(it->path()), nullptr, false);
      if (j.is_object() && j.contains("camera_access")) secrets_.push_back(j["camera_access"]);
    }
    for (const auto& r : runs_) {
      for (const auto& s : secrets_) {
        if (s.empty()) continue;
        EXPECT_EQ(r.out.find(s), std::string::npos) << "secret in stdout: " << r.out;
        EXPECT_EQ(r.err.find(s), std::string::npos) << "secret in stderr: " << r.err;
      }
    }
  }

  static constexpr const char* kRefusedKey =
      "hskey-auth-refusedrefus-0000000000000000000000000000000000000000000000000000000000000000";
  TempDir home_, work_;
  std::vector<std::string> secrets_;
  std::vector<RunResult> runs_;
};

const std::regex kPairedAs(R"(^Paired as (agent-[0-9a-f]{8}) \((100\.\d+\.\d+\.\d+)\)\n$)");

TEST_F(Pairing, TheLabsCertificateForMoreServersHasAKeyOnlyItsOwnerReads) {
  const std::string cert = Lab::Get().info()["cert_file"];
  const std::string key = Lab::Get().info()["key_file"];
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0) << key;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  // The leaf, then the lab CA's own certificate.
  const std::string ca = ReadAll(Lab::Get().info()["ca_file"]);
  const std::string chain = ReadAll(cert);
  ASSERT_GT(chain.size(), ca.size());
  EXPECT_EQ(chain.substr(chain.size() - ca.size()), ca);
}

TEST_F(Pairing, AgentLinkJoinsOnceAndTheSavedPairingRunsEverythingAfter) {
  const std::string state = home_ / "state";
  RunResult r = Client({"pair", "--state-dir", state}, NewLink("kind=agent") + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kPairedAs)) << r.out;
  const std::string host = m[1], ip = m[2];
  const std::string login = Lab::Get().info()["login_server"];
  const std::string up = Log("mesh up: hostname=" + host + " ip=" + ip + " control=" + login);
  EXPECT_EQ(r.err, "Paste Agent pairing link: " + up);

  // The key is gone after the join and every other byte is as saved.
  ASSERT_EQ(login.rfind("https://127.0.0.1:", 0), 0u) << login;
  const std::string want = "{\"hostname\":\"" + host + "\",\"login_server\":\"" + login + "\"}";
  EXPECT_EQ(ReadAll(state + "/pairing.json"), want);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/pairing.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run asks nothing and joins with the kept identity.
  r = Client({"pair", "--state-dir", state}, "not read\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Paired as " + host + " (" + ip + ")\n");
  EXPECT_EQ(r.err, up);
  EXPECT_EQ(ReadAll(state + "/pairing.json"), want);

  // A camera command without login flags starts from the saved pairing.
  r = Client({"status", "--state-dir", state, Lab::Get().Camera(0)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, up);
  EXPECT_EQ(r.out.rfind("{\n  \"type\": \"status\",\n  \"online\": true,\n", 0), 0u) << r.out;
  EXPECT_EQ(ReadAll(state + "/pairing.json"), want);
}

TEST_F(Pairing, TwoConcurrentRunsOnANewStateDirLeaveTheWinnersPairing) {
  // Slow redeems make both runs find no pairing and both save.
  OwnPairingServer own({"--auth-key", Lab::Get().info()["auth_key"], "--misbehave-on", "redeem", "--delay-ms", "1500"});
  ASSERT_TRUE(own.ok());
  const std::string state = home_ / "state";
  std::string links[2] = {own.agent_link(), NewLink("kind=agent", own.url(), own.ca_file())};
  secrets_.push_back(TokenOf(links[0]));
  ASSERT_FALSE(links[1].empty());
  std::future<RunResult> runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::async(std::launch::async, [&, i] {
      RunOptions o;
      o.env = {{"HOME", home_.path()}, {"SSL_CERT_FILE", own.ca_file()}};
      o.input = links[i] + "\n";
      RunResult r = RunProgram(BinDir() + "/kiv-client", {"pair", "--state-dir", state}, o);
      r.err = Clean(r.err);
      return r;
    });
  }
  RunResult a = runs[0].get(), b = runs[1].get();
  runs_.push_back(a);
  runs_.push_back(b);
  if (a.status != 0) std::swap(a, b);
  ASSERT_EQ(a.status, 0) << a.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.out, m, kPairedAs)) << a.out;
  EXPECT_TRUE(std::regex_match(a.err, std::regex("^Paste Agent pairing link: " + kUpLine))) << a.err;
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.out, "");
  const std::regex lost("^Paste Agent pairing link: save pairing: link " + state + "/\\.pairing-\\S+ " + state +
                        "/pairing\\.json: file exists\n$");
  EXPECT_TRUE(std::regex_match(b.err, lost)) << b.err;
  const std::string login = Lab::Get().info()["login_server"];
  EXPECT_EQ(ReadAll(state + "/pairing.json"),
            "{\"hostname\":\"" + std::string(m[1]) + "\",\"login_server\":\"" + login + "\"}");
  for (const auto& e : std::filesystem::directory_iterator(state)) {
    EXPECT_NE(e.path().filename().string().rfind(".pairing-", 0), 0u) << e.path();
  }
}

TEST_F(Pairing, ARefusedKeyLeavesThePairingByteForByte) {
  OwnPairingServer own({"--auth-key", kRefusedKey});
  ASSERT_TRUE(own.ok());
  secrets_.push_back(TokenOf(own.agent_link()));
  const std::string state = home_ / "state";
  RunResult r = Client({"pair", "--state-dir", state}, own.agent_link() + "\n", own.ca_file());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string refused = Log("join paired network: mesh up: register: registration refused: invalid pre auth key");
  EXPECT_EQ(r.err, "Paste Agent pairing link: " + refused);
  const std::string saved = ReadAll(state + "/pairing.json");
  const std::string login = Lab::Get().info()["login_server"];
  const std::regex want("^\\{\"hostname\":\"agent-[0-9a-f]{8}\",\"login_server\":\"" + login + "\",\"auth_key\":\"" +
                        kRefusedKey + "\"\\}$");
  EXPECT_TRUE(std::regex_match(saved, want)) << saved;

  // The next run retries from the saved pairing without asking, and fails the same way.
  RunResult again = Client({"pair", "--state-dir", state}, "", own.ca_file());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, refused);
  EXPECT_EQ(ReadAll(state + "/pairing.json"), saved);
}

TEST_F(Pairing, CamerasArePairedListedChosenAndCaptured) {
  const std::string state = home_ / "state";
  const std::string one = PairCamera(state, "cam-1", "camera-1");
  const std::string pairing = ReadAll(state + "/cameras/" + one + "/pairing.json");
  auto j = nlohmann::json::parse(pairing, nullptr, false);
  ASSERT_TRUE(j.is_object()) << pairing;
  EXPECT_FALSE(j.contains("auth_key")) << "the key stays after the camera's node joined";
  EXPECT_EQ(j["camera_id"], "cam-1");
  EXPECT_EQ(std::string(j["camera_access"]).size(), 43u);
  EXPECT_EQ(j["camera_endpoint"], std::string(Lab::Get().info()["pairing_url"]) + "/api/cameras/resolve");
  EXPECT_FALSE(std::filesystem::exists(state + "/pairing.json"));
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, unsigned>>{{state + "/cameras", 0700},
                                                     {state + "/cameras/" + one, 0700},
                                                     {state + "/cameras/" + one + "/pairing.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  // The only paired camera needs no selector.
  RunResult r = Client({"frame", "--state-dir", state});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(^Frame saved to frame\.jpg \(\d+ bytes, 640x360\)\n$)"))) << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("^mesh up: hostname=" + std::string(j["hostname"]) +
                                                 R"( ip=100\.\d+\.\d+\.\d+ control=https://127\.0\.0\.1:\d+\n$)")))
      << r.err;
  std::string jpeg = ReadAll(work_ / "frame.jpg");
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

  // Pairing the same camera again keeps the saved pairing.
  EXPECT_EQ(PairCamera(state, "cam-1", "camera-1"), one);
  EXPECT_EQ(ReadAll(state + "/cameras/" + one + "/pairing.json"), pairing);

  const std::string two = PairCamera(state, "cam-2", "camera-2");
  r = Client({"cameras", "--state-dir", state});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto entry = [](const std::string& id, const std::string& name) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"online\":true}";
  };
  EXPECT_EQ(r.out, "[" +
                       (one < two ? entry(one, "camera-1") + "," + entry(two, "camera-2")
                                  : entry(two, "camera-2") + "," + entry(one, "camera-1")) +
                       "]\n");

  r = Client({"frame", "--state-dir", state});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Log("more than one camera matches; run kiv-client cameras and select the camera by ID"));

  struct Case {
    std::vector<std::string> selector;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{{"--device", "CAMERA-2"}, "by-name.jpg"}, {{"--device", one}, "by-id.jpg"}}) {
    std::vector<std::string> args = {"frame", "--state-dir", state, "-o", "out/" + c.file};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    r = Client(args);
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("^Frame saved to out/" + c.file + R"( \(\d+ bytes, 640x360\)\n$)")))
        << r.out;
    EXPECT_EQ(ReadAll(work_ / ("out/" + c.file)).substr(0, 2), "\xFF\xD8");
  }
}

TEST_F(Pairing, FrameReportsAnUnreachablePairingServerAndAMissingAddress) {
  // One camera whose server goes away, one whose server reports no address.
  const std::string cameras_json = work_ / "cameras.json";
  std::ofstream(cameras_json) << R"([{"id":"cam-gone","name":"Gone \"B\" <&> \u00e9\t","address":")"
                              << Lab::Get().Camera(0) << R"(","online":true}])";
  OwnPairingServer gone({"--auth-key", Lab::Get().info()["auth_key"], "--cameras", cameras_json});
  ASSERT_TRUE(gone.ok());
  secrets_.push_back(TokenOf(gone.camera_link()));
  const std::string state_gone = home_ / "gone";
  RunResult r = Client({"pair", "--device", "--state-dir", state_gone}, gone.camera_link() + "\n", gone.ca_file());
  ASSERT_EQ(r.status, 0) << r.err;
  // The name goes through quoting on the console and escaping in the files.
  EXPECT_EQ(r.out, "Paired camera \"Gone \\\"B\\\" <&> \u00e9\\t\"\n");
  gone.Kill();
  std::string id;
  for (const auto& e : std::filesystem::directory_iterator(state_gone + "/cameras")) id = e.path().filename();
  for (const auto& selector : std::vector<std::vector<std::string>>{{}, {"--device", id}}) {
    std::vector<std::string> args = {"frame", "--state-dir", state_gone};
    args.insert(args.end(), selector.begin(), selector.end());
    r = Client(args, "", gone.ca_file());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Log("camera service is unavailable"));
  }
  r = Client({"cameras", "--state-dir", state_gone}, "", gone.ca_file());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"id\":\"" + id + "\",\"name\":\"Gone \\\"B\\\" \\u003c\\u0026\\u003e \u00e9\\t\",\"online\":false}]\n");
  const std::string saved = ReadAll(state_gone + "/cameras/" + id + "/pairing.json");
  EXPECT_NE(saved.find(",\"camera_name\":\"Gone \\\"B\\\" \\u003c\\u0026\\u003e \u00e9\\t\",\"camera_access\":\""),
            std::string::npos)
      << saved;

  OwnPairingServer nowhere({"--auth-key", Lab::Get().info()["auth_key"], "--camera-id", "cam-nowhere", "--camera-name",
                            "Nowhere", "--camera-address", ""});
  ASSERT_TRUE(nowhere.ok());
  secrets_.push_back(TokenOf(nowhere.camera_link()));
  const std::string state_nowhere = home_ / "nowhere";
  r = Client({"pair", "--device", "--state-dir", state_nowhere}, nowhere.camera_link() + "\n", nowhere.ca_file());
  ASSERT_EQ(r.status, 0) << r.err;
  r = Client({"frame", "--state-dir", state_nowhere}, "", nowhere.ca_file());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Log("The paired camera has no available network address"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "frame.jpg"));
}

// A free loopback port, for a server that must come back on the same one.
using test::FreePort;

TEST_F(Pairing, AnEarlierCameraPairingWinsOverALaterLinkForTheSameCamera) {
  // The same camera through the same pairing server (same address), first
  // as "Old", then, after a restart that forgot every access token, as "New".
  const std::string port = std::to_string(FreePort());
  const std::string state = home_ / "state";
  std::string saved, id;
  for (const std::string name : {"Old", "New"}) {
    OwnPairingServer own({"--auth-key", Lab::Get().info()["auth_key"], "--port", port, "--camera-id", "cam-same",
                          "--camera-name", name, "--camera-address", Lab::Get().Camera(0)});
    ASSERT_TRUE(own.ok());
    secrets_.push_back(TokenOf(own.camera_link()));
    RunResult r = Client({"pair", "--device", "--state-dir", state}, own.camera_link() + "\n", own.ca_file());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Paired camera \"Old\"\n") << "as " << name;
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(state + "/cameras")) dirs.push_back(e.path().filename());
    ASSERT_EQ(dirs.size(), 1u);
    id = dirs[0];
    if (saved.empty()) {
      saved = ReadAll(state + "/cameras/" + id + "/pairing.json");
      continue;
    }
    EXPECT_EQ(ReadAll(state + "/cameras/" + id + "/pairing.json"), saved);
    // The restarted server refuses the saved access token.
    r = Client({"cameras", "--state-dir", state}, "", own.ca_file());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[{\"id\":\"" + id + "\",\"name\":\"Old\",\"online\":false}]\n");
    r = Client({"frame", "--state-dir", state, "--device", "old"}, "", own.ca_file());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Log("camera is unavailable (HTTP 401)"));
  }
}

TEST_F(Pairing, ACameraWhoseNodeCannotJoinKeepsItsKeyAndFrameNamesTheNodeStart) {
  // The login server handed out is a closed port: the camera's node never joins.
  const std::string closed_at = "127.0.0.1:" + std::to_string(FreePort());
  const std::string closed = "https://" + closed_at;
  OwnPairingServer own({"--auth-key", Lab::Get().info()["auth_key"], "--login-server", closed, "--camera-address",
                        Lab::Get().Camera(0)});
  ASSERT_TRUE(own.ok());
  secrets_.push_back(TokenOf(own.camera_link()));
  const std::string state = home_ / "state";
  RunResult r = Client({"pair", "--device", "--state-dir", state}, own.camera_link() + "\n", own.ca_file());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string join =
      "join paired network: mesh up: register: fetch control key: dial " + closed_at + ": connection refused";
  EXPECT_EQ(r.err, "Paste camera connection link: " + Log(join));
  std::string dir;
  for (const auto& e : std::filesystem::directory_iterator(state + "/cameras")) dir = e.path();
  const std::string saved = ReadAll(dir + "/pairing.json");
  EXPECT_NE(saved.find(",\"auth_key\":\"" + std::string(Lab::Get().info()["auth_key"]) + "\",\"camera_id\":\"cam-1\""),
            std::string::npos)
      << "the key stays for the next try";

  r = Client({"frame", "--state-dir", state}, "", own.ca_file());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Log("mesh: " + join));
  EXPECT_EQ(ReadAll(dir + "/pairing.json"), saved);
}

}  // namespace
}  // namespace kiv::e2e
