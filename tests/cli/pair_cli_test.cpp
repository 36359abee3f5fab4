/*
 * Runs the built client's pair command as a child process and checks its exit status, its standard
 * error and the files it leaves. Each test gets its own temporary home directory and an in-process
 * pairing server on a port the system picks. Links issued by that server are fed to the child on
 * standard input, and the server's record of redeem requests shows whether a link was used.
 * Nothing is expected to answer at the configured login server, so even a redeemed link ends in a
 * failed join and status 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pair_cli_child.h"
#include "pairing/paired_node.h"
#include "pairing/pairing_server.h"
#include "pairing/test_server.h"

namespace kiv::cli {
namespace {

using test::EndsWithLogLine;
using test::RunCli;

// The mask keeps the set-id and sticky bits along with the permissions, so a stray one fails the
// comparison. If stat fails, the zeroed struct gives 0, which matches no expected mode.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class PairCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-pair-cli-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    kivlab::PairingServerConfig cfg;
    cfg.login_server = "https://127.0.0.1:9";  // no control server: the join fails fast
    cfg.auth_key = "tskey-auth-test";
    // The tests ask for a link by the id "cam-1" and later find the name "Porch" in the saved
    // pairing.
    cfg.cameras = {{"cam-1", "Porch", "100.64.0.10", true}};
    server_ = std::make_unique<kivlab::PairingServer>(cfg, &kivlab::ProcessLabCert());
    std::string why;
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Takes args by value to put the command in front: {"--device"} runs as "pair --device". HOME
  // moves the default state directory into the temporary one, and SSL_CERT_FILE lets the child
  // verify the server's certificate.
  test::CliResult Pair(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), "pair");
    return RunCli(args, {{"HOME", home_}, {"SSL_CERT_FILE", kivlab::ProcessLabCaFile()}}, input);
  }

  std::string home_;
  std::unique_ptr<kivlab::PairingServer> server_;
};

TEST_F(PairCommand, AgentLinkIsRedeemedSavedAndTheJoinIsAttempted) {
  auto r = Pair({}, server_->IssueAgentLink() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Paste Agent pairing link: ", 0), 0u) << r.err;
  // The leading space is the one after the log line's time stamp. The reason after the colon is
  // left open, so this is a search and not an exact match.
  EXPECT_NE(r.err.find(" join paired network: "), std::string::npos) << r.err;
  // The default state directory under the home directory.
  std::string state = home_ + "/.kiv-client/mesh-state";
  // The directory and the file hold the auth key, so nobody but the owner may have access.
  EXPECT_EQ(Mode(state), 0700u);
  EXPECT_EQ(Mode(state + "/pairing.json"), 0600u);
  auto saved = pairing::ReadPairedNode(state);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->auth_key, "tskey-auth-test");
  EXPECT_EQ(server_->RedeemBodies().size(), 1u);

  // The next run retries from the saved pairing and asks for nothing.
  auto again = Pair({}, server_->IssueAgentLink() + "\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.find("Paste"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find(" join paired network: "), std::string::npos);
  // A second, unused link was on standard input, so a count still at 1 proves that it was not
  // redeemed.
  EXPECT_EQ(server_->RedeemBodies().size(), 1u);
}

TEST_F(PairCommand, CameraLinkGoesToItsOwnDirectory) {
  std::string state = home_ + "/state";
  auto r = Pair({"--device", "--state-dir", state}, server_->IssueCameraLink("cam-1") + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Paste camera connection link: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" join paired network: "), std::string::npos) << r.err;
  // A camera pairing must not take the place of the agent's own, which would sit at the top of the
  // state directory.
  EXPECT_FALSE(std::filesystem::exists(state + "/pairing.json"));
  std::vector<std::string> dirs;
  for (const auto& e : std::filesystem::directory_iterator(state + "/cameras")) dirs.push_back(e.path().filename());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].size(), 64u);
  auto saved = pairing::ReadPairedNode(state + "/cameras/" + dirs[0]);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->camera_name, "Porch");
}

TEST_F(PairCommand, Failures) {
  std::string state = home_ + "/state";
  std::filesystem::create_directories(home_ + "/broken");
  std::ofstream(home_ + "/broken/pairing.json") << "{\"hostname\":\"agent-1\",\"login_server\":\"ftp://x\"}";
  // An empty prompt means that the command must fail before asking.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string prompt;
    std::string log;
  };
  // Empty input is end of file at the prompt, while "\n" is an empty line that goes on to link
  // parsing, hence the different messages. The cases share one state directory, so a pairing left
  // by a failed one would take away the next one's prompt.
  const std::vector<Case> cases = {
      {{"link"}, "", "", "paste the pairing link at the prompt"},
      {{"--device", "https://x/#pair=AAAAAAAAAAAAAAAAAAAAAA"}, "", "", "paste the pairing link at the prompt"},
      {{"--state-dir", state}, "", "Paste Agent pairing link: ", "no pairing link received"},
      {{"--state-dir", state, "--device"}, "", "Paste camera connection link: ", "no connection link received"},
      {{"--state-dir", state}, "\n", "Paste Agent pairing link: ", "invalid HTTPS pairing link"},
      {{"--state-dir", state}, "https://127.0.0.1/#pair=short\n", "Paste Agent pairing link: ", "invalid pairing token"},
      {{"--state-dir", home_ + "/broken"}, "anything\n", "", "invalid saved pairing"},
  };
  for (const auto& c : cases) {
    auto r = Pair(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.prompt, 0), 0u) << r.err;
    // Searches behind the expected prompt: from offset 26 for the agent prompt, so asking twice
    // fails, and from 0 when no prompt is expected, so asking at all fails.
    EXPECT_EQ(r.err.find("Paste", c.prompt.size()), std::string::npos) << r.err;
    EXPECT_TRUE(EndsWithLogLine(r.err, c.log)) << r.err;
  }
}

TEST_F(PairCommand, HelpSucceedsAndUnknownFlagsFail) {
  auto help = Pair({"-h"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of pair:\n", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("directory for paired node state"), std::string::npos);
  EXPECT_NE(help.err.find("pair a camera by its device link"), std::string::npos);

  auto bad = Pair({"--bogus"}, "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Usage of pair:\n"), std::string::npos);
  // The flag is reported with one dash although it was given with two, and this line comes after
  // the usage text.
  EXPECT_TRUE(EndsWithLogLine(bad.err, "flag provided but not defined: -bogus")) << bad.err;
}

}  // namespace
}  // namespace kiv::cli
