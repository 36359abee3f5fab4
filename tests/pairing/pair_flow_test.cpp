/*
 * Runs the agent and camera pairing flows from the pasted link to the joined network, using an
 * in-process pairing server and fake mesh nodes. A test issues a link, feeds it in through a
 * console of temporary files, and then checks the prompt, the output, the saved files and the
 * options the node was started with. The node factory is global state: the fixture installs the
 * fake one before each test and must remove it afterwards. The last two tests cover the directory
 * digest and the line reader alone.
 */
#include "pairing/pair_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "mesh/node.h"
#include "pairing/pairing_server.h"
#include "pairing/test_server.h"
#include "temp_dir.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using testing_util::Mode;
using testing_util::NamesWithPrefix;
using testing_util::ReadAll;
using testing_util::TempDir;
using testing_util::WriteAll;

// Console streams backed by temporary files.
struct FakeConsole {
  explicit FakeConsole(const std::string& input) {
    in = std::tmpfile();
    out = std::tmpfile();
    err = std::tmpfile();
    // Writing leaves the position at the end, so the rewind lets the code read from the first byte
    // and makes InputConsumed count from zero.
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
  }
  ~FakeConsole() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  // Hands out the same FILE pointers without giving up ownership, so the Console must not be used
  // after this object is gone.
  Console console() const { return Console{in, out, err}; }
  // Takes the current position as the length, which holds because the stream is written only by
  // appending. The final seek returns there, so that later output is added and not written over
  // what was read.
  static std::string Text(FILE* f) {
    std::fflush(f);
    long end = std::ftell(f);
    std::string s(static_cast<size_t>(end), '\0');
    std::rewind(f);
    size_t n = std::fread(s.data(), 1, s.size(), f);
    s.resize(n);
    std::fseek(f, end, SEEK_SET);
    return s;
  }
  std::string Out() const { return Text(out); }
  std::string Err() const { return Text(err); }
  long InputConsumed() const { return std::ftell(in); }
  FILE* in;
  FILE* out;
  FILE* err;
};

// Mesh nodes that record what they were started with and join at once, or
// fail to, without a tailnet.
struct FakeStarter {
  struct Node : mesh::Node {
    // Borrowed: the starter must outlive the nodes made by its factory.
    FakeStarter* owner;
    explicit Node(FakeStarter* o) : owner(o) {}
    Result<mesh::NodeStatus> Up(const Scope&) override {
      if (owner->fail) return owner->fail;
      return mesh::NodeStatus{{"fd7a:115c:a1e0::7", "100.64.0.7"}};
    }
    Result<std::unique_ptr<Conn>> Dial(const Scope&, std::string_view, std::string_view) override {
      return Error::New("no dialling here");
    }
    Error Close() override {
      ++owner->released;
      // Fails even on the good path. Pairing still succeeds in the tests, which shows that a close
      // error does not spoil it.
      return Error::New("close error");
    }
  };
  std::vector<mesh::NodeOptions> calls;
  int released = 0;
  // A default Error means success; a test sets it to make Up fail.
  Error fail;
  void Install() {
    // The factory captures this starter, so it has to be removed before the starter is destroyed.
    mesh::SetNodeFactoryForTest([this](mesh::NodeOptions o) {
      calls.push_back(std::move(o));
      return std::make_unique<Node>(this);
    });
  }
};

class PairFlowTest : public ::testing::Test {
 protected:
  // The umask of 022 would leave new files readable by others, so the 0700 and 0600 modes checked
  // later must come from the code under test.
  void SetUp() override {
    ::umask(022);
    kivlab::PairingServerConfig cfg;
    cfg.login_server = "https://hs.lab.example";
    cfg.auth_key = "SENTINEL-AUTHKEY";
    // The quotes in the name exercise the escaping in the printed result.
    cfg.cameras = {{"cam-1", "Front \"door\"", "100.64.0.10", true}};
    server_ = std::make_unique<kivlab::PairingServer>(cfg, &kivlab::ProcessLabCert());
    std::string why;
    // Port 0 lets the system choose a free port, which the issued links then carry.
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    starter_.Install();
  }
  void TearDown() override { mesh::SetNodeFactoryForTest(nullptr); }

  // A path that does not exist yet, so the flows have to create it themselves.
  std::string State() const { return state_ / "state"; }

  TempDir state_;
  std::unique_ptr<kivlab::PairingServer> server_;
  FakeStarter starter_;
};

TEST_F(PairFlowTest, AgentPairingSavesStartsAndPrints) {
  FakeConsole con(server_->IssueAgentLink() + "\n");
  ASSERT_FALSE(PairAgent(Scope::Background(), State(), con.console()));
  // The prompt goes to the error stream, which leaves standard output with just the result line.
  EXPECT_EQ(con.Err(), "Paste Agent pairing link: ");
  auto saved = ReadPairedNode(State());
  ASSERT_TRUE(saved.ok());
  // The node joined with the pre-auth key, which then left the file.
  EXPECT_EQ(saved->auth_key, "");
  EXPECT_EQ(saved->login_server, "https://hs.lab.example");
  EXPECT_EQ(Mode(State()), 0700u);
  EXPECT_EQ(Mode(State() + "/pairing.json"), 0600u);
  EXPECT_EQ(Mode(State() + "/mesh-state"), 0700u);
  EXPECT_EQ(con.Out(), "Paired as " + saved->hostname + " (100.64.0.7)\n");
  ASSERT_EQ(starter_.calls.size(), 1u);
  EXPECT_EQ(starter_.calls[0].state_dir, State() + "/mesh-state");
  EXPECT_EQ(starter_.calls[0].hostname, saved->hostname);
  EXPECT_EQ(starter_.calls[0].control_url, "https://hs.lab.example");
  // The node received the key although the saved file no longer has it, so the key is cleared
  // after the join and not before.
  EXPECT_EQ(starter_.calls[0].auth_key, "SENTINEL-AUTHKEY");
  EXPECT_FALSE(starter_.calls[0].ephemeral);
  EXPECT_EQ(starter_.released, 1);
}

TEST_F(PairFlowTest, SavedPairingIsUsedWithoutAsking) {
  ::mkdir(State().c_str(), 0700);
  PairedNode n{"agent-old", "https://hs.example.com", "", "", "", "", ""};
  ASSERT_FALSE(SavePairedNode(State(), true, n));
  FakeConsole con(server_->IssueAgentLink() + "\n");
  ASSERT_FALSE(PairAgent(Scope::Background(), State(), con.console()));
  EXPECT_EQ(con.Err(), "");
  // A position of zero proves that the valid link waiting on the input was not even read.
  EXPECT_EQ(con.InputConsumed(), 0);
  EXPECT_EQ(con.Out(), "Paired as agent-old (100.64.0.7)\n");
  EXPECT_EQ(server_->RequestCount("/api/pairings/redeem"), 0);
}

TEST_F(PairFlowTest, AgentErrors) {
  struct Case {
    std::string input;
    std::string saved;  // pairing.json content written first, if any
    std::string error;
    bool prompted;
  };
  // No input at all and a blank line are different errors, and a line of 65536 characters counts
  // as no link. Broken saved pairings are reported before the prompt, so the input does not matter
  // there.
  const std::vector<Case> cases = {
      {"", "", "no pairing link received", true},
      {"\n", "", "invalid HTTPS pairing link", true},
      {"https://127.0.0.1:1/#pair=AAECAwQFBgcICQoLDA0ODw", "", "", true},  // checked by prefix below
      {std::string(65536, 'x') + "\n", "", "no pairing link received", true},
      {"anything\n", "{\"hostname\":\"agent-1\"}", "invalid saved pairing", false},
      {"anything\n", "not json", "invalid saved pairing", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string state = dir / "s";
    if (!c.saved.empty()) {
      ::mkdir(state.c_str(), 0700);
      WriteAll(state + "/pairing.json", c.saved);
    }
    FakeConsole con(c.input);
    Error e = PairAgent(Scope::Background(), state, con.console());
    ASSERT_TRUE(e);
    // The row with no error text is the link to a port where no server is expected. Its message
    // ends in connection details, so only the start is compared.
    if (c.error.empty()) {
      EXPECT_EQ(e.message().rfind("contact pairing server: ", 0), 0u) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(con.Err(), c.prompted ? "Paste Agent pairing link: " : "");
    EXPECT_EQ(con.Out(), "");
  }
  // None of these failures may get as far as starting a node.
  EXPECT_TRUE(starter_.calls.empty());
}

TEST_F(PairFlowTest, RedeemFailuresComeBackUnchanged) {
  server_->Configure([](kivlab::PairingServerConfig& c) { c.status = 503; });
  FakeConsole con(server_->IssueAgentLink() + "\n");
  Error e = PairAgent(Scope::Background(), State(), con.console());
  EXPECT_EQ(e.message(), "pairing server returned HTTP 503");
  EXPECT_NE(::access((State() + "/pairing.json").c_str(), F_OK), 0);
}

TEST_F(PairFlowTest, TheRealNodeStartIsTheDefaultAndAFailedJoinKeepsThePairing) {
  mesh::SetNodeFactoryForTest(nullptr);
  // No control server listens here, so the join fails within the scope.
  server_->Configure([](kivlab::PairingServerConfig& c) { c.login_server = "https://127.0.0.1:9"; });
  FakeConsole con(server_->IssueAgentLink() + "\n");
  // Bounds the real join, which would otherwise have no time limit from this test.
  Scope scope = Scope::Background().WithTimeout(3s);
  Error e = PairAgent(scope, State(), con.console());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("join paired network: ", 0), 0u) << e.message();
  EXPECT_EQ(con.Out(), "");
  auto saved = ReadPairedNode(State());
  ASSERT_TRUE(saved.ok());
  // The key leaves the file only after a successful join. The link has been used up by now, so the
  // saved key must survive the failure.
  EXPECT_EQ(saved->auth_key, "SENTINEL-AUTHKEY");
}

TEST_F(PairFlowTest, StarterErrorsComeBackUnchanged) {
  starter_.fail = Error::New("timeout");
  FakeConsole con(server_->IssueAgentLink() + "\n");
  // The outer text is added by the flow around the node's own "timeout".
  EXPECT_EQ(PairAgent(Scope::Background(), State(), con.console()).message(), "join paired network: mesh up: timeout");
  EXPECT_EQ(con.Out(), "");
  EXPECT_EQ(starter_.released, 1) << "the node that failed to join is closed";
}

TEST_F(PairFlowTest, ConcurrentPairingLosesTheSave) {
  // Another run saves while this one waits for the pairing server.
  server_->Configure([](kivlab::PairingServerConfig& c) {
    // The redeem answer takes 400 ms and the other thread saves after 150 ms, so its file appears
    // after this run found none but before this run saves.
    c.delay_ms = 400;
    c.misbehave_on = "redeem";
  });
  FakeConsole con(server_->IssueAgentLink() + "\n");
  std::thread other([&] {
    std::this_thread::sleep_for(150ms);
    ASSERT_FALSE(SavePairedNode(State(), true, {"agent-first", "https://hs.example.com", "k", "", "", "", ""}));
  });
  Error e = PairAgent(Scope::Background(), State(), con.console());
  other.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("save pairing: link ", 0), 0u) << e.message();
  // The save is exclusive: it links a finished temporary file to the final name, which fails if
  // that name exists. The first pairing stays and the temporary file is removed.
  EXPECT_TRUE(e.Is(std::errc::file_exists));
  EXPECT_EQ(ReadPairedNode(State())->hostname, "agent-first");
  EXPECT_TRUE(NamesWithPrefix(State(), ".pairing-").empty());
}

TEST_F(PairFlowTest, CameraPairing) {
  // Ends in CR LF to show that a pasted Windows line ending is not taken as part of the link.
  FakeConsole con(server_->IssueCameraLink("cam-1") + "\r\n");
  ASSERT_FALSE(PairCamera(Scope::Background(), State(), con.console()));
  EXPECT_EQ(con.Err(), "Paste camera connection link: ");
  EXPECT_EQ(con.Out(), "Paired camera \"Front \\\"door\\\"\"\n");
  std::string endpoint = server_->BaseUrl() + "/api/cameras/resolve";
  // The directory name is derived from endpoint and camera ID, so the same camera at the same
  // server leads back to the same directory.
  std::string dir = State() + "/cameras/" + CameraDigest(endpoint, "cam-1");
  auto saved = ReadPairedNode(dir);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->camera_endpoint, endpoint);
  EXPECT_EQ(saved->camera_id, "cam-1");
  EXPECT_EQ(saved->camera_access.size(), 43u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(State() + "/cameras"), 0700u);
  EXPECT_NE(::access((State() + "/pairing.json").c_str(), F_OK), 0);  // the client's own pairing is not touched
  ASSERT_EQ(starter_.calls.size(), 1u);
  EXPECT_EQ(starter_.calls[0].state_dir, dir + "/mesh-state");
  EXPECT_EQ(starter_.released, 1);

  // Again through the same server: the earlier pairing wins, unchanged.
  std::string before = ReadAll(dir + "/pairing.json");
  // The new link would bring the name "Renamed", but the pairing saved first wins: the old name is
  // printed and the file stays byte for byte the same. The node is still started a second time.
  server_->Configure([](kivlab::PairingServerConfig& c) { c.cameras[0].name = "Renamed"; });
  FakeConsole again(server_->IssueCameraLink("cam-1") + "\n");
  ASSERT_FALSE(PairCamera(Scope::Background(), State(), again.console()));
  EXPECT_EQ(again.Out(), "Paired camera \"Front \\\"door\\\"\"\n");
  EXPECT_EQ(ReadAll(dir + "/pairing.json"), before);
  EXPECT_EQ(starter_.calls.size(), 2u);
}

TEST_F(PairFlowTest, CameraErrors) {
  FakeConsole empty("");
  EXPECT_EQ(PairCamera(Scope::Background(), State(), empty.console()).message(), "no connection link received");
  FakeConsole agent_link(server_->IssueAgentLink() + "\n");  // an Agent token redeemed as a camera link
  // The token is refused by the server, because it was issued for an agent and not for a camera.
  EXPECT_EQ(PairCamera(Scope::Background(), State(), agent_link.console()).message(), "pairing server returned HTTP 400");

  // A broken earlier pairing of the same camera is reported, not replaced.
  std::string dir = State() + "/cameras/" + CameraDigest(server_->BaseUrl() + "/api/cameras/resolve", "cam-1");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  WriteAll(dir + "/pairing.json", "{}");
  FakeConsole con(server_->IssueCameraLink("cam-1") + "\n");
  EXPECT_EQ(PairCamera(Scope::Background(), State(), con.console()).message(), "invalid saved pairing");
  // The unusable file is left in place, so nothing on disk is lost by trying to pair again.
  EXPECT_EQ(ReadAll(dir + "/pairing.json"), "{}");
  EXPECT_TRUE(starter_.calls.empty());
}

TEST_F(PairFlowTest, FileSystemFailuresAreReported) {
  // The state directory lies below a plain file.
  WriteAll(state_ / "file", "x");
  FakeConsole agent(server_->IssueAgentLink() + "\n");
  // A path that runs through a plain file is an error and is not mistaken for "not paired yet",
  // which would lead to the prompt.
  EXPECT_EQ(PairAgent(Scope::Background(), state_ / "file/state", agent.console()).message(),
            "open " + (state_ / "file/state/pairing.json") + ": not a directory");
  FakeConsole camera(server_->IssueCameraLink("cam-1") + "\n");
  Error e = PairCamera(Scope::Background(), state_ / "file/state", camera.console());
  // Here the link is redeemed first, as the directory name depends on the answer, so the failure
  // shows up when the directories are made.
  EXPECT_EQ(e.message(), "mkdir " + (state_ / "file") + ": not a directory");
  EXPECT_TRUE(e.Is(std::errc::not_a_directory));

  // A dangling "pairing.json" reads as missing but blocks the exclusive save.
  std::string dir = State() + "/cameras/" + CameraDigest(server_->BaseUrl() + "/api/cameras/resolve", "cam-1");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  // Opening follows the symlink and finds nothing, so the camera looks unpaired. Creating a hard
  // link under that name still fails, because the symlink itself occupies it.
  ASSERT_EQ(::symlink("nowhere", (dir + "/pairing.json").c_str()), 0);
  FakeConsole blocked(server_->IssueCameraLink("cam-1") + "\n");
  Error save = PairCamera(Scope::Background(), State(), blocked.console());
  EXPECT_EQ(save.message().rfind("save camera pairing: link ", 0), 0u) << save.message();
  EXPECT_TRUE(save.Is(std::errc::file_exists));
  EXPECT_TRUE(NamesWithPrefix(dir, ".pairing-").empty());
  EXPECT_TRUE(starter_.calls.empty());
}

TEST(CameraDigest, Sha256OfEndpointNewlineId) {
  EXPECT_EQ(CameraDigest("https://p.example/api/cameras/resolve", "cam-1"),
            "b372c9a71247d8caec346bf512ff41d1fd2e798d99453601dfb1304b84c1ea24");
  // The port is part of the endpoint, so the same camera ID at another port gets its own
  // directory.
  EXPECT_NE(CameraDigest("https://p.example/api/cameras/resolve", "cam-1"),
            CameraDigest("https://p.example:8443/api/cameras/resolve", "cam-1"));
}

TEST(ReadLinkLine, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> line;
  };
  // One line ending, LF or CR LF, is removed, while a CR inside the text stays. The final newline
  // is optional, and a blank line gives an empty string where no input gives nullopt. The limit is
  // 65535 characters without the newline; one more gives nullopt and not a shortened line.
  const std::vector<Case> cases = {
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"abc\rdef\n", "abc\rdef"},
      {"abc\ndef\n", "abc"},
      {"abc", "abc"},
      {"\n", ""},
      {"", std::nullopt},
      {std::string(65535, 'a') + "\n", std::string(65535, 'a')},
      {std::string(65536, 'a') + "\n", std::nullopt},
      {std::string(65535, 'a'), std::string(65535, 'a')},
      {std::string(65536, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeConsole con(c.input);
    EXPECT_EQ(ReadLinkLine(con.in), c.line) << c.input.size();
  }
}

}  // namespace
}  // namespace kiv::pairing
