/*
 * Runs the discover command against HTTP servers on loopback and checks its exit status, its exact
 * standard output, its error text and, in some tests, the request paths the server recorded.
 * Config fills in the server settings and Lab starts a server from them; a test then passes that
 * server's base URL to the command by flag or by environment. Listings are compared byte for byte,
 * so a change to padding or wording in the command fails here.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "headscale/headscale_server.h"
#include "pair_cli_child.h"
#include "pairing/test_server.h"

namespace kiv::cli {
namespace {

using test::EndsWithLogLine;
using test::RunCli;

// With machine_api false the command is expected to try /api/v1/machine and then /api/v1/node;
// with true the first path answers and no second request follows. The key set here is the one a
// test must send, since another gets status 401.
kivlab::HeadscaleConfig Config(bool machine_api, std::vector<kivlab::HeadscaleNode> nodes) {
  kivlab::HeadscaleConfig cfg;
  cfg.api_key = "hskey-api-test";
  cfg.machine_api = machine_api;
  cfg.nodes = std::move(nodes);
  return cfg;
}

struct Lab {
  explicit Lab(kivlab::HeadscaleConfig cfg) : server(std::move(cfg)) {
    std::string why;
    // Port 0 lets the system pick a free port, so BaseUrl is useful only once this has succeeded;
    // tests assert ok before going on.
    ok = server.Start("127.0.0.1", 0, &why);
  }
  kivlab::HeadscaleServer server;
  bool ok = false;
};

TEST(DiscoverCommand, ListsCamerasFromTheEnvironmentWithLongNamesAndTrailingSlashes) {
  // Three of the five nodes are listed: camera-off is offline and nvr lacks the camera- prefix.
  // camera-1 has two addresses and the first is shown.
  Lab lab(Config(false, {{"a", "camera-1", true, {"100.64.0.1", "fd7a:115c:a1e0::1"}},
                         {"b", "camera-abcdefghijklmnopqr", true, {"100.64.0.2"}},
                         {"c", "camera-off", false, {"100.64.0.3"}},
                         {"d", "camera-café", true, {"fd7a:115c:a1e0::4"}},
                         {"e", "nvr", true, {"100.64.0.5"}}}));
  ASSERT_TRUE(lab.ok);
  auto r = RunCli({"discover"}, {{"HEADSCALE_URL", lab.server.BaseUrl() + "//"}, {"HEADSCALE_API_KEY", "hskey-api-test"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Names are padded to 20 characters plus a space. The 25-character name overflows and keeps just
  // the space; camera-café counts as 11 characters, not 12 bytes, so 10 spaces follow it.
  EXPECT_EQ(r.out,
            "Found 3 camera(s):\n"
            "\n"
            "  1. camera-1             100.64.0.1\n"
            "  2. camera-abcdefghijklmnopqr 100.64.0.2\n"
            "  3. camera-café          fd7a:115c:a1e0::4\n");
  EXPECT_EQ(r.err, "");
  // 404 on the old path, then the new one; never "//api".
  EXPECT_EQ(lab.server.Paths(), (std::vector<std::string>{"/api/v1/machine", "/api/v1/node"}));
}

// Names and addresses are the Headscale server's text: escaped on a terminal
// (then padded, so the column holds), as they came through a pipe.
TEST(DiscoverCommand, HostileNamesAreEscapedOnATerminalOnly) {
  Lab lab(Config(false, {{"a", "camera-\x1b[2J", true, {"100.64.0.9\x07"}}}));
  ASSERT_TRUE(lab.ok);
  for (bool on_terminal : {false, true}) {
    SCOPED_TRACE(on_terminal ? "terminal" : "pipe");
    test::RunOptions o;
    o.env = {{"HEADSCALE_URL", lab.server.BaseUrl()}, {"HEADSCALE_API_KEY", "hskey-api-test"}};
    o.out_terminal = on_terminal;
    o.timeout_ms = 30000;
    auto r = test::RunProgram(std::string(std::getenv("KIV_BIN_DIR")) + "/kiv-client", {"discover"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // Padding follows escaping: the escaped name is 14 characters and gets 7 spaces, the raw one
    // is 11 and gets 10, so the address starts at the same column by count.
    EXPECT_EQ(r.out, on_terminal ? "Found 1 camera(s):\n\n  1. camera-\\x1b[2J       100.64.0.9\\a\n"
                                 : "Found 1 camera(s):\n\n  1. camera-\x1b[2J          100.64.0.9\x07\n");
  }
}

TEST(DiscoverCommand, FlagsWinOverTheEnvironment) {
  Lab lab(Config(true, {{"a", "camera-7", true, {"100.64.0.7"}}}));
  ASSERT_TRUE(lab.ok);
  // The environment holds a different URL and a wrong key, so success shows that both flags won.
  // The single-dash form with = and a stray trailing word are accepted too.
  auto r = RunCli({"discover", "--headscale-url", lab.server.BaseUrl(), "-api-key=hskey-api-test", "ignored"},
                  {{"HEADSCALE_URL", "http://127.0.0.1:9"}, {"HEADSCALE_API_KEY", "wrong"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Found 1 camera(s):\n\n  1. camera-7             100.64.0.7\n");
  EXPECT_EQ(lab.server.Paths(), (std::vector<std::string>{"/api/v1/machine"}));
}

TEST(DiscoverCommand, NoCameraIsNoFailure) {
  Lab lab(Config(false, {{"e", "nvr", true, {"100.64.0.5"}}}));
  ASSERT_TRUE(lab.ok);
  auto r = RunCli({"discover", "--headscale-url", lab.server.BaseUrl(), "--api-key", "hskey-api-test"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No online cameras found.\n");
}

TEST(DiscoverCommand, BothKeysPresentReadsMachines) {
  kivlab::TestHttpServer server(false);
  // The two lists name different cameras, so the output reveals which one was read.
  server.server().Get("/api/v1/machine", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"machines":[{"givenName":"camera-m","online":true,"ipAddresses":["100.64.0.1"]}],)"
                    R"("nodes":[{"givenName":"camera-n","online":true,"ipAddresses":["100.64.0.2"]}]})",
                    "application/json");
  });
  ASSERT_TRUE(server.Start());
  auto r = RunCli({"discover", "--headscale-url", server.BaseUrl(), "--api-key", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Found 1 camera(s):\n\n  1. camera-m             100.64.0.1\n");
}

TEST(DiscoverCommand, Failures) {
  Lab lab(Config(false, {}));
  ASSERT_TRUE(lab.ok);
  const std::string required = "--headscale-url and --api-key are required (or set HEADSCALE_URL / HEADSCALE_API_KEY)";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string log;  // the fatal log line's text, if any
  };
  // An empty variable counts as missing, just like nullopt. The refused connection is reported for
  // the node path, so a failure on the machine path also leads to the second request.
  const std::vector<Case> cases = {
      {{"discover", "--headscale-url", lab.server.BaseUrl(), "--api-key", "wrong"}, {}, 1,
       "Discovery failed: headscale returned status 401"},
      {{"discover"}, {{"HEADSCALE_URL", lab.server.BaseUrl()}, {"HEADSCALE_API_KEY", ""}}, 1, required},
      {{"discover"}, {{"HEADSCALE_URL", ""}, {"HEADSCALE_API_KEY", "k"}}, 1, required},
      {{"discover"}, {{"HEADSCALE_URL", std::nullopt}, {"HEADSCALE_API_KEY", std::nullopt}}, 1, required},
      {{"discover", "--headscale-url", "http://127.0.0.1:9", "--api-key", "k"}, {}, 1,
       "Discovery failed: headscale request: Get \"http://127.0.0.1:9/api/v1/node\": "},
      {{"discover", "--bogus"}, {}, 2, ""},
      {{"discover", "-h"}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = RunCli(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    // Holds for -h as well: its usage text goes to standard error.
    EXPECT_EQ(r.out, "");
    // An empty log expects usage text. A trailing space marks a prefix whose remainder, the
    // connection error, is left unchecked; other texts must match the closing log line.
    if (c.log.empty()) {
      EXPECT_NE(r.err.find("Usage of discover:\n"), std::string::npos) << r.err;
    } else if (c.log.back() == ' ') {
      EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(EndsWithLogLine(r.err, c.log)) << r.err;
    }
  }
}

}  // namespace
}  // namespace kiv::cli
