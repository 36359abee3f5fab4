// `kiv-client pair` against pairing servers that misbehave, and killed with
// SIGKILL at random points: the saved pairing is absent or whole, never
// partial, and a later run finishes the job.
#include <random>
#include <regex>

#include "control/control_server.h"
#include "derp/derp_server.h"
#include "fault_world.h"
#include "lab_ca.h"
#include "pairing/paired_node.h"
#include "pairing/pairing_server.h"
#include "pairing/test_server.h"

namespace kiv::faults {
namespace {

// The message is spliced into the regex, so a case may pass a pattern such as .+ and a special
// character meant literally needs escaping. Earlier log lines are allowed, but the timed message
// must be the last thing written.
bool EndsWithLog(const std::string& err, const std::string& message) {
  return std::regex_search(err, std::regex("\\d\\d:\\d\\d:\\d\\d " + message + "\n$"));
}

class PairFaults : public ::testing::Test {
 protected:
  // The link goes in on stdin, not as an argument. SSL_CERT_FILE makes the client accept the lab
  // certificate that Server() uses. The default limit of 40 s lies well above the 12 s delay of
  // the slowest case, so it ends a hang without cutting that case short.
  RunResult Pair(std::vector<std::string> args, const std::string& input, int timeout_ms = 40000) {
    args.insert(args.begin(), "pair");
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"SSL_CERT_FILE", kivlab::ProcessLabCaFile()}};
    o.input = input;
    o.timeout_ms = timeout_ms;
    return RunProgram(BinDir() + "/kiv-client", args, o);
  }
  // Port 0 lets the system pick a free port, so several servers can run at once. A failed start is
  // recorded with ADD_FAILURE because fatal gtest assertions need a void function. Any camera list
  // in cfg is overwritten; cam-1 is the id that camera links are issued for.
  std::unique_ptr<kivlab::PairingServer> Server(kivlab::PairingServerConfig cfg) {
    cfg.cameras = {{"cam-1", "Porch", "100.64.0.10", true}};
    auto s = std::make_unique<kivlab::PairingServer>(cfg, &kivlab::ProcessLabCert());
    std::string why;
    if (!s->Start("127.0.0.1", 0, &why)) ADD_FAILURE() << why;
    return s;
  }
  TempDir home_;
};

TEST_F(PairFaults, MisbehavingServersGiveOneClearLineAndSaveNothing) {
  auto target = Server({});  // where the redirect points: it must not be asked
  struct Case {
    std::string name;
    kivlab::PairingServerConfig cfg;
    // Chooses a camera link with --device, or an agent link without it.
    bool device;
    std::string log;
  };
  auto cfg = [](auto set) {
    kivlab::PairingServerConfig c;
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"status", cfg([](auto& c) { c.status = 500; }), false, "pairing server returned HTTP 500"},
      {"redirect", cfg([&](auto& c) { c.redirect = target->BaseUrl() + "/api/pairings/redeem"; }), false,
       "pairing server returned HTTP 302"},
      {"redirect camera", cfg([&](auto& c) { c.redirect = target->BaseUrl() + "/api/pairings/redeem"; }), true,
       "pairing server returned HTTP 302"},
      {"oversized", cfg([](auto& c) { c.oversize = true; }), false, "invalid pairing response"},
      {"malformed", cfg([](auto& c) { c.malformed = true; }), false, "invalid pairing response"},
      {"malformed camera", cfg([](auto& c) { c.malformed = true; }), true, "invalid pairing response"},
      // A camera link has 10 s for the whole exchange.
      {"slow camera", cfg([](auto& c) { c.delay_ms = 12000; }), true, "contact pairing server: .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server(c.cfg);
    // The index comes from the address of c within cases, so the loop must bind by reference; for
    // "oversized", the fourth entry, this gives state-3. A directory per case keeps the leftovers
    // of one case out of the checks of the next.
    std::string state = home_ / ("state-" + std::to_string(&c - cases.data()));
    std::vector<std::string> args = {"--state-dir", state};
    if (c.device) args.push_back("--device");
    auto start = std::chrono::steady_clock::now();
    RunResult r = Pair(args, (c.device ? server->IssueCameraLink("cam-1") : server->IssueAgentLink()) + "\n");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(EndsWithLog(r.err, c.log)) << r.err;
    EXPECT_EQ(r.err.find("#pair="), std::string::npos) << "the link's token was shown: " << r.err;
    EXPECT_FALSE(std::filesystem::exists(state + "/pairing.json"));
    std::error_code ec;
    // A missing directory makes is_empty return false and set ec, which passes too; an existing
    // directory with entries fails.
    EXPECT_TRUE(std::filesystem::is_empty(state + "/cameras", ec) || ec) << "a camera directory was left";
    if (c.name == "slow camera") {
      // The server delays by 12 s, so a shorter run shows that the client gave up by itself.
      EXPECT_LT(took, std::chrono::seconds(12)) << "the time limit did not end the exchange";
    }
  }
  EXPECT_EQ(target->RedeemBodies().size(), 0u) << "a redirect was followed";
}

// A child `kiv-client pair` that can be killed while it runs.
struct PairChild {
  pid_t pid = -1;
  int out = -1;
  void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& input) {
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Without it the client would hold the write end of its own stdin and never see end of
    // file there.
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {BinDir() + "/kiv-client", "pair"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // execve passes exactly this list, so nothing else from the test's own environment reaches the
    // client.
    std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = test::ForkTiedChild();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(out_pipe[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    [[maybe_unused]] auto n = ::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    // Kept open though nothing reads it: closing it early would make the client's next write raise
    // SIGPIPE and could end it at a point the test did not choose.
    out = out_pipe[0];
  }
  // SIGKILL, unless it has ended already; true when it was killed.
  bool Kill() {
    // kill also succeeds on a child that has exited but is not yet reaped, so the wait status is
    // what tells a killed run from a finished one.
    bool killed = ::kill(pid, SIGKILL) == 0;
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out);
    return killed && WIFSIGNALED(st);
  }
};

// Each of 16 rounds starts pairing in a fresh state directory, kills it after a random time,
// checks the record left on disk, then runs pairing again to the end in that same directory.
TEST_F(PairFaults, KilledAtAnyPointLeavesNoPartialPairingAndALaterRunRecovers) {
  // Pairings name https login servers only: a control server of our own,
  // with a certificate from the same lab CA as the pairing server's.
  const kivlab::CertAndKey* cert = &kivlab::ProcessLabCert();
  const std::string trust = kivlab::ProcessLabCaFile();
  kivlab::DerpServerConfig dcfg;
  dcfg.cert_pem = cert->cert_pem;
  dcfg.key_pem = cert->key_pem;
  auto derp = kivlab::DerpServer::Start(std::move(dcfg));
  ASSERT_TRUE(derp.ok()) << derp.error().message();
  kivlab::ControlServerConfig ccfg;
  ccfg.derp_map = kivlab::LabDerpMap("127.0.0.1", (*derp)->Port(), -1, 900);
  ccfg.tls_cert_pem = cert->cert_pem;
  ccfg.tls_key_pem = cert->key_pem;
  auto control = kivlab::ControlServer::Start(ccfg);
  ASSERT_TRUE(control.ok()) << control.error().message();
  kivlab::PairingServerConfig cfg;
  cfg.login_server = (*control)->URL();
  kivlab::PreAuthKeyOptions key_opts;
  // The runs below share this key; a single-use key would be spent by the first one to register.
  key_opts.reusable = true;
  cfg.auth_key = (*control)->CreatePreAuthKey(key_opts);
  auto server = Server(cfg);
  const std::map<std::string, std::string> env = {{"HOME", home_.path()}, {"SSL_CERT_FILE", trust}};
  auto pair = [&](const std::vector<std::string>& args, const std::string& input) {
    RunOptions o;
    o.env = env;
    o.input = input;
    std::vector<std::string> a = {"pair"};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram(BinDir() + "/kiv-client", a, o);
  };

  // A whole run first, to learn how long one takes.
  auto t0 = std::chrono::steady_clock::now();
  RunResult whole = pair({"--state-dir", home_ / "whole"}, server->IssueAgentLink() + "\n");
  // Upper bound for the random kill times below. It includes process start, so an early draw can
  // hit the client before it has done any work.
  const auto full_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_TRUE(std::regex_match(whole.out, std::regex("Paired as \\S+ \\(100\\.\\d+\\.\\d+\\.\\d+\\)\n"))) << whole.out;

  // A new seed on each execution spreads the kills over different points. The sequence is not
  // repeatable, which is why the failure messages print after_ms.
  std::mt19937 rng(std::random_device{}());
  int killed = 0;
  std::map<std::string, int> found;  // what each kill left, for the log
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string state = home_ / ("state-" + std::to_string(round));
    // Both ends are included: if a whole run took 800 ms, the draw is from 0 to 800. A late draw
    // may let the client finish first, which Kill() then reports as false.
    const int after_ms = std::uniform_int_distribution<int>(0, static_cast<int>(full_ms))(rng);
    PairChild child;
    child.Start({"--state-dir", state}, env, server->IssueAgentLink() + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    if (child.Kill()) ++killed;

    // Absent, or a whole record naming the lab (with the key, or without it
    // once the node has registered): never a cut or empty file.
    if (!std::filesystem::exists(state + "/pairing.json")) ++found["absent"];
    if (std::filesystem::exists(state + "/pairing.json")) {
      auto saved = pairing::ReadPairedNode(state);
      if (saved.ok()) ++found[saved->auth_key.empty() ? "registered" : "with key"];
      ASSERT_TRUE(saved.ok()) << "after " << after_ms << " ms: " << saved.error().message() << ": "
                              << ReadAll(state + "/pairing.json");
      EXPECT_EQ(saved->login_server, cfg.login_server);
      EXPECT_TRUE(saved->auth_key.empty() || saved->auth_key == cfg.auth_key);
    }
    // The next run finishes: from the saved pairing, or by asking again.
    RunResult again = pair({"--state-dir", state}, server->IssueAgentLink() + "\n");
    EXPECT_EQ(again.status, 0) << "after a kill at " << after_ms << " ms: " << again.err;
    // Read again because the finishing run may have changed the record; the key must be gone by
    // now, whichever state the kill left.
    auto saved = pairing::ReadPairedNode(state);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->auth_key, "") << "the pre-auth key stayed in the saved pairing";
    // The mask keeps the nine rwx bits, which must be exactly read and write for the owner.
    EXPECT_EQ(std::filesystem::status(state + "/pairing.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
  }
  // Had each child finished before its kill, the rounds would have shown nothing about interrupted
  // writes.
  EXPECT_GT(killed, 0) << "no run was killed before it ended";
  std::printf("one run %lld ms; %d killed; left behind: absent %d, with key %d, registered %d\n",
              static_cast<long long>(full_ms), killed, found["absent"], found["with key"], found["registered"]);
}

}  // namespace
}  // namespace kiv::faults
