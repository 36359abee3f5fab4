/*
 * Runs tables of inputs through the host check, the cross-site check, the query reader and the
 * percent decoder, calling each directly with no server or socket. Most host tests hand the guard
 * its machine names, so their results do not depend on the computer they run on; one test uses the
 * system's real names and waits for a background lookup. Check is tested last among the guard
 * tests, since it joins the host and cross-site rules and gives the reason as text.
 */
#include "webui/request_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kiv::webui {
namespace {

TEST(RequestGuard, HostsThatMayReachTheBridge) {
  // This machine is "vm", "vm.lan" to the LAN's resolver; "cam-bench.example.lan"
  // comes from the configuration.
  RequestGuard guard({"cam-bench.example.lan"}, MachineNames{"vm", "vm.lan"});
  // Case, one trailing dot and a numeric port do not count in the comparison: "LOCALHOST.:9090"
  // passes as "localhost", while "localhost:90x" is refused for its port. A name must match as a
  // whole, so an allowed name at the start of a longer one is not enough.
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"", true},  // no Host: not a browser
      {"localhost", true},
      {"localhost:9090", true},
      {"LOCALHOST.:9090", true},
      {"app.localhost:9090", true},
      {"127.0.0.1:9090", true},
      {"127.8.9.10", true},
      {"192.168.1.20:9090", true},
      {"100.64.0.3:9090", true},
      {"[::1]:9090", true},
      {"[fd7a:115c:a1e0::1]", true},
      {"cam-bench.example.lan:9090", true},
      {"cam-bench:9090", true},  // the short form of a configured name
      // This machine's own names as a LAN user types them.
      {"vm:9090", true},
      {"vm.local:9090", true},
      {"VM.Local.", true},
      {"vm.lan", true},
      {"vm.lan:9090", true},
      {"attacker.example", false},
      {"attacker.example:9090", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"notlocalhost", false},
      {".localhost", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[nothex::1]:80", false},
      {"localhost:90x", false},
      {"0x7f.1:9090", false},
      // Names near this machine's that are someone else's.
      {"other.local", false},
      {"vmx.local", false},
      {"vm.local.attacker.example", false},
      {"vm.lan.attacker.example", false},
      {"vm.attacker.lan", false},
      {"vm.local:90x", false},
      {"local", false},
      {"cam-bench.local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.HostAllowed(c.host), c.allowed) << c.host;
}

// The label before the first dot gives two more names: "Studio-PC.home.arpa" also allows
// "studio-pc" and "studio-pc.local". A name cut elsewhere, the parent domain alone or the label
// under another suffix stays refused.
TEST(RequestGuard, FullyQualifiedHostNameGivesItsShortAndLocalForms) {
  RequestGuard guard({}, MachineNames{"Studio-PC.home.arpa", ""});
  for (const char* host : {"studio-pc.home.arpa", "studio-pc", "studio-pc.local:9090"}) {
    EXPECT_TRUE(guard.HostAllowed(host)) << host;
  }
  for (const char* host : {"home.arpa", "studio-pc.home", "studio-pc.lan"}) {
    EXPECT_FALSE(guard.HostAllowed(host)) << host;
  }
}

TEST(RequestGuard, TheSystemsOwnNamesAreLookedUp) {
  const MachineNames system = LookUpMachineNames();
  if (system.host_name.empty()) GTEST_SKIP() << "no host name";
  RequestGuard guard;
  // Without a dot, find gives npos and substr keeps the whole name; "vm.lan" gives "vm".
  const std::string label = system.host_name.substr(0, system.host_name.find('.'));
  EXPECT_TRUE(guard.HostAllowed(system.host_name));
  EXPECT_TRUE(guard.HostAllowed(label + ".local:9090"));
  if (system.canonical_name.empty()) return;
  // The fully qualified name counts once the lookup in the background is done.
  bool seen = false;
  // Up to 200 tries with 50 ms between them allow about 10 s for the lookup.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = guard.HostAllowed(system.canonical_name);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << system.canonical_name;
  EXPECT_FALSE(guard.HostAllowed("not-" + label + ".local"));
}

HttpRequest Request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

// CrossSite is static and judges by the request alone. GET and HEAD pass whatever their headers
// say. For other methods Sec-Fetch-Site decides when it is there, and "same-site" is not enough.
// Otherwise Origin must match Host, port included, so port 8000 against 9090 is cross-site.
TEST(RequestGuard, CrossSiteStateChanges) {
  struct {
    const char* name;
    HttpRequest req;
    bool cross;
  } cases[] = {
      {"plain client", Request("POST", {{"Host", "localhost:9090"}}), false},
      {"same origin", Request("POST", {{"Host", "localhost:9090"}, {"Origin", "http://localhost:9090"}}), false},
      {"origin case", Request("POST", {{"Host", "LocalHost:9090"}, {"Origin", "http://localhost:9090"}}), false},
      {"fetch same-origin", Request("POST", {{"Sec-Fetch-Site", "same-origin"}}), false},
      {"typed by the user", Request("POST", {{"Sec-Fetch-Site", "none"}}), false},
      {"other site", Request("POST", {{"Host", "localhost:9090"}, {"Origin", "http://attacker.example"}}), true},
      {"other port", Request("POST", {{"Host", "localhost:9090"}, {"Origin", "http://localhost:8000"}}), true},
      {"opaque origin", Request("POST", {{"Host", "localhost:9090"}, {"Origin", "null"}}), true},
      {"fetch cross-site", Request("POST", {{"Sec-Fetch-Site", "cross-site"}}), true},
      {"fetch same-site", Request("POST", {{"Sec-Fetch-Site", "same-site"}}), true},
      {"fetch wins over origin",
       Request("POST",
               {{"Host", "localhost:9090"}, {"Origin", "http://localhost:9090"}, {"Sec-Fetch-Site", "cross-site"}}),
       true},
      {"other methods too", Request("PUT", {{"Host", "localhost:9090"}, {"Origin", "http://attacker.example"}}), true},
      {"reads pass", Request("GET", {{"Host", "localhost:9090"}, {"Sec-Fetch-Site", "cross-site"}}), false},
      {"head passes", Request("HEAD", {{"Origin", "http://attacker.example"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestGuard::CrossSite(c.req), c.cross) << c.name;
}

TEST(RequestGuard, CheckNamesTheReason) {
  RequestGuard guard;
  // A reason means the request is refused; nullopt, as in the last check, lets it through.
  EXPECT_EQ(guard.Check(Request("GET", {{"Host", "evil.example"}})), "host not allowed");
  EXPECT_EQ(guard.Check(Request("POST", {{"Host", "127.0.0.1:9090"}, {"Origin", "http://evil.example"}})),
            "cross-origin request rejected");
  EXPECT_EQ(guard.Check(Request("POST", {{"Host", "127.0.0.1:9090"}, {"Origin", "http://127.0.0.1:9090"}})),
            std::nullopt);
}

// QueryValue gives an empty string both for a missing key and for an empty value, so callers
// cannot tell them apart. Keys are case-sensitive.
TEST(ParseQuery, FirstCameraValue) {
  struct {
    const char* query;
    const char* camera;
  } cases[] = {
      {"camera=100.64.0.3", "100.64.0.3"},
      {"camera=fd7a%3A%3A1", "fd7a::1"},
      {"camera=a+b", "a b"},
      {"camera=x&camera=y", "x"},
      {"camera=&camera=y", ""},  // the first value, even empty
      {"other=1&camera=z", "z"},
      {"camera=%zz&camera=ok", "ok"},  // a bad escape drops that pair
      {"camera=a;b&camera=c", "c"},    // so does a semicolon
      {"Camera=x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.raw_query = c.query;
    EXPECT_EQ(r.QueryValue("camera"), c.camera) << c.query;
  }
}

// With false as the second argument a plus sign stays a plus, as paths need; in queries it becomes
// a space. An escape needs two hex digits: "%66" gives "f", while "%4" and "%g1" fail.
TEST(PercentDecode, PathsAndQueries) {
  std::string out;
  EXPECT_TRUE(PercentDecode("/api/%66rame", false, &out));
  EXPECT_EQ(out, "/api/frame");
  EXPECT_TRUE(PercentDecode("a+b", false, &out));
  EXPECT_EQ(out, "a+b");
  EXPECT_FALSE(PercentDecode("%4", false, &out));
  EXPECT_FALSE(PercentDecode("%", false, &out));
  EXPECT_FALSE(PercentDecode("%g1", false, &out));
}

}  // namespace
}  // namespace kiv::webui
