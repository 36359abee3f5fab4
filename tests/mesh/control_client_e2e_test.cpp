// The control client against the lab's control server over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/tcp.h"
#include "control/control_server.h"
#include "mesh/control/control_client.h"
#include "mesh/control/h2_client.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/map_frame.h"
#include "mesh/tailcfg/messages.h"
#include "mesh/control/ts2021_dial.h"

namespace kiv::mesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts from the background scope on each call, so every network step gets its own time limit
// counted from that call, not a share of one limit for the whole test.
Scope Within(Clock::duration d) { return Scope::Background().WithTimeout(d); }

// An expiration left out stays an empty optional. To get a key that is already expired, a test
// passes a time in the past, such as now minus one hour.
kivlab::PreAuthKeyOptions KeyOpts(bool reusable, bool ephemeral = false,
                                  std::optional<std::chrono::system_clock::time_point> expiration = {}) {
  kivlab::PreAuthKeyOptions o;
  o.reusable = reusable;
  o.ephemeral = ephemeral;
  o.expiration = expiration;
  return o;
}

// Gives each test its own control server, temporary directory and list of clients. Tests get raw
// client pointers from NewClient and Join, while clients_ owns the objects, so a pointer stays
// valid until TearDown.
class ControlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/kiv-control-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    kivlab::ControlServerConfig cfg;
    cfg.derp_map = kivlab::LabDerpMap("127.0.0.1", 3340);
    // The member is read here, so a derived fixture must set keepalive_ in its constructor:
    // googletest runs SetUp after construction, and a later change would not reach the server.
    cfg.keepalive_interval = keepalive_;
    auto server = kivlab::ControlServer::Start(cfg);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // Clients go first: their polls still talk to the server, and their state directories lie
    // under root_, which is deleted last.
    clients_.clear();
    // googletest calls TearDown even when an assertion in SetUp failed, and then server_ may still
    // be null.
    if (server_) server_->Stop();
    fs::remove_all(root_);
  }

  ControlClientOptions Options(const std::string& name, const std::string& key, bool ephemeral = false) {
    ControlClientOptions o;
    o.control_url = server_->URL();
    o.hostname = name;
    o.auth_key = key;
    o.ephemeral = ephemeral;
    // The directory depends on the name alone, so two clients made with the same name share one
    // saved registration, while a new name starts with none. The restart and expiry tests rely on
    // this.
    o.state_dir = root_ + "/" + name;
    return o;
  }

  // Keeps the client in clients_ and returns a borrowed pointer. The vector holds unique_ptrs, so
  // when it grows only those move and pointers handed out earlier stay good. A failed creation is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and
  // yields nullptr.
  ControlClient* NewClient(ControlClientOptions o) {
    auto cc = ControlClient::Create(std::move(o));
    EXPECT_TRUE(cc) << cc.error().message();
    if (!cc) return nullptr;
    clients_.push_back(std::move(*cc));
    return clients_.back().get();
  }

  // Registers, polls and waits for the first map.
  ControlClient* Join(ControlClientOptions o) {
    // A non-null result of Join means only that the client was created. A failure to register, to
    // poll or to get a map marks the test as failed but does not stop it here.
    ControlClient* cc = NewClient(std::move(o));
    if (!cc) return nullptr;
    Error err = cc->Register(Within(10s));
    EXPECT_FALSE(err) << err.message();
    // Error converts to true on failure, so EXPECT_FALSE means success. No callback is given,
    // because the map is fetched with WaitNetMap.
    EXPECT_FALSE(cc->StartMapPoll(nullptr));
    auto map = cc->WaitNetMap(Within(10s));
    EXPECT_TRUE(map) << map.error().message();
    return cc;
  }

  // Polls the client's map until pred holds (or 10 s pass).
  template <class Pred>
  std::optional<NetMap> WaitFor(ControlClient* cc, Pred pred) {
    // The map is sampled every 5 ms and the very snapshot that satisfied pred is returned, so the
    // caller's later checks look at that map and not at a newer one. On timeout the result is
    // empty and the caller has to assert on it.
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (auto m = cc->CurrentNetMap(); m && pred(*m)) return m;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Far longer than any test here runs, so with this default no keep-alive is expected to reach a
  // client and a short watchdog has nothing to feed it.
  Clock::duration keepalive_ = 50s;
  std::string root_;
  std::unique_ptr<kivlab::ControlServer> server_;
  std::vector<std::unique_ptr<ControlClient>> clients_;
};

// The order of joining matters: a registers first and is expected to hold the first address, b the
// second. The first map of a is read before b exists, which is why its peer list must be empty.
TEST_F(ControlE2E, RegisteredNodesGetAddressesAndSeeEachOther) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  ControlClient* a = Join(Options("Cam A", key));
  ASSERT_TRUE(a);
  auto first = a->CurrentNetMap();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->self.addresses, (std::vector<std::string>{"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}));
  EXPECT_EQ(first->self.node_key, a->NodePublicKey());
  // The host name "Cam A" turns into the DNS label cam-a, followed by the lab's domain and a
  // closing dot.
  EXPECT_EQ(first->self.name, "cam-a.kiv.lab.");
  EXPECT_TRUE(first->self.machine_authorized);
  EXPECT_TRUE(first->peers.empty());
  // Asserted before the lookup below, because at() throws on a missing region. The port is the one
  // SetUp passed to LabDerpMap.
  ASSERT_EQ(first->derp_map.regions.count(900), 1u);
  EXPECT_EQ(first->derp_map.regions.at(900).nodes.at(0).derp_port, 3340);

  ControlClient* b = Join(Options("cam-b", key));
  ASSERT_TRUE(b);
  ASSERT_FALSE(a->UpdateEndpoints(Within(5s), {"192.0.2.1:41641"}, 900));

  // b sees a with its keys, addresses, home region and endpoints...
  auto seen = WaitFor(b, [&](const NetMap& m) {
    // The first map b received may show a without these, as a reported them only after b had
    // joined. Waiting for both the region and an endpoint avoids checking a half-updated peer.
    return m.peers.size() == 1 && m.peers[0].home_derp == 900 && !m.peers[0].endpoints.empty();
  });
  ASSERT_TRUE(seen);
  const TailnetNode& pa = seen->peers[0];
  EXPECT_EQ(pa.node_key, a->NodePublicKey());
  ASSERT_TRUE(pa.disco_key);
  EXPECT_EQ(*pa.disco_key, a->DiscoPublicKey());
  EXPECT_EQ(pa.addresses.at(0), "100.64.0.1/32");
  EXPECT_EQ(pa.endpoints, std::vector<std::string>{"192.0.2.1:41641"});
  // Compared with an engaged optional, so a peer whose online state is unknown fails just like one
  // reported offline.
  EXPECT_EQ(pa.online, std::optional<bool>(true));
  EXPECT_EQ(seen->self.addresses.at(0), "100.64.0.2/32");
  // ...and a learns of b through a delta on its open stream.
  auto a_view = WaitFor(a, [](const NetMap& m) { return m.peers.size() == 1; });
  ASSERT_TRUE(a_view);
  EXPECT_EQ(a_view->peers[0].node_key, b->NodePublicKey());

  auto nodes = server_->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].given_name, "cam-a");
  EXPECT_EQ(nodes[0].home_derp, 900);
  EXPECT_TRUE(nodes[0].online);
}

// Only registration is needed here, so no client starts a poll. The table order is part of the
// test: it decides which "cam" gets the suffix and which address each node is given.
TEST_F(ControlE2E, GivenNamesAreDnsLabelsMadeUniqueAndAddressesSequential) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  // Capitals become lower case, spaces and dots become hyphens, and apostrophes and exclamation
  // marks go. A name with no usable character becomes "node", a ".local" ending is cut, and the
  // second "cam" becomes "cam-1" because the first holds the name.
  const std::pair<const char*, const char*> cases[] = {
      {"Joe's Mac mini", "joes-mac-mini"}, {"cam", "cam"},       {"cam", "cam-1"},           {"My-PC!", "my-pc"},
      {"\xe6\x88\x91\xe7\x9a\x84", "node"},   {"mail.server", "mail-server"}, {"box.local", "box"},
  };
  int i = 0;
  for (const auto& [host, want] : cases) {
    // Each case has its own directory, dir0, dir1 and so on. If both "cam" hosts shared one, the
    // second would rejoin as the first instead of becoming a new node.
    auto o = Options("dir" + std::to_string(i++), key);
    o.hostname = host;
    ControlClient* cc = NewClient(o);
    ASSERT_FALSE(cc->Register(Within(5s))) << host;
  }
  auto nodes = server_->Nodes();
  ASSERT_EQ(nodes.size(), std::size(cases));
  for (size_t n = 0; n < nodes.size(); ++n) {
    EXPECT_EQ(nodes[n].given_name, cases[n].second) << cases[n].first;
    EXPECT_EQ(nodes[n].ip_addresses.at(0), "100.64.0." + std::to_string(n + 1));
    // The number is written in decimal, which equals the hexadecimal form of the IPv6 suffix only
    // up to nine. The table has seven cases; a tenth would need hexadecimal here.
    EXPECT_EQ(nodes[n].ip_addresses.at(1), "fd7a:115c:a1e0::" + std::to_string(n + 1));
  }
}

TEST_F(ControlE2E, RestartWithoutKeyRejoinsUnderTheSavedRegistration) {
  std::string key = server_->CreatePreAuthKey({});  // single use
  auto opts = Options("cam", key);
  ControlClient* first = Join(opts);
  ASSERT_TRUE(first);
  auto node_key = first->NodePublicKey();
  // Ends the first client's session before another client opens the same state directory.
  first->Close();

  // With no key in the options, and the single-use key already spent, the second join can succeed
  // only through what the state directory holds.
  opts.auth_key.clear();
  ControlClient* again = Join(opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->NodePublicKey(), node_key);
  EXPECT_EQ(again->CurrentNetMap()->self.addresses.at(0), "100.64.0.1/32");
  // Still one node, so the rejoin was matched to the old registration and did not add a second
  // entry.
  EXPECT_EQ(server_->Nodes().size(), 1u);

  // A different state directory has no registration to fall back on.
  ControlClient* stranger = NewClient(Options("other", ""));
  Error err = stranger->Register(Within(5s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrNeedsAuthKey())) << err.message();
}

TEST_F(ControlE2E, RefusedKeysCarryTheServersMessage) {
  std::string single = server_->CreatePreAuthKey({});
  // This join spends the key, which sets up the first case of the table.
  ASSERT_TRUE(Join(Options("first", single)));
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  } cases[] = {
      {"spent single-use key", single, "register: registration refused: authkey already used"},
      {"expired key", server_->CreatePreAuthKey(KeyOpts(false, false, std::chrono::system_clock::now() - 1h)),
       "register: registration refused: authkey expired"},
      {"unknown key", "hskey-auth-nope", "register: registration refused: invalid pre auth key"},
  };
  for (const auto& c : cases) {
    // The distance of c from the start of the array gives each client its own state directory, n-0
    // to n-2, so no case can fall back on another's registration. It works only while c is a
    // reference into the array.
    ControlClient* cc = NewClient(Options(std::string("n-") + std::to_string(&c - cases), c.key));
    Error err = cc->Register(Within(5s));
    ASSERT_TRUE(err) << c.name;
    // The whole text is compared: the client's own prefix, then the reason from the server. The
    // next check covers the error's kind, which callers can test without reading the text.
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(err.Is(ErrRegistrationRefused())) << c.name;
    // The secret never shows up in the error.
    EXPECT_EQ(err.message().find(c.key), std::string::npos) << c.name;
  }
  EXPECT_EQ(server_->Nodes().size(), 1u);
}

TEST_F(ControlE2E, ExpiredNodeKeyIsReportedOrRotatedWithAKey) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  auto opts = Options("cam", key);
  ControlClient* cc = Join(opts);
  ASSERT_TRUE(cc);
  auto old_key = cc->NodePublicKey();
  cc->Close();
  // Expires the node on the server after the client has closed, so the client can learn of it only
  // when it registers again.
  ASSERT_TRUE(server_->ExpireNode(server_->Nodes().at(0).id));

  auto no_key = opts;
  no_key.auth_key.clear();
  ControlClient* stuck = NewClient(no_key);
  Error err = stuck->Register(Within(5s));
  ASSERT_TRUE(err);
  // A saved registration exists here, so the error must be that the key has expired and not that
  // an auth key is needed, as it is for a client with an empty state directory.
  EXPECT_TRUE(err.Is(ErrNodeKeyExpired())) << err.message();
  stuck->Close();

  // The original options still carry the auth key and the same state directory. The key has to be
  // reusable, because the first join has used it once already.
  ControlClient* rotated = Join(opts);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->NodePublicKey(), old_key);
  auto nodes = server_->Nodes();
  ASSERT_EQ(nodes.size(), 1u);  // the same node, with its address kept
  EXPECT_EQ(nodes[0].ip_addresses.at(0), "100.64.0.1");
  EXPECT_FALSE(nodes[0].expired);
}

TEST_F(ControlE2E, EphemeralNodeIsGoneAfterCloseAndPeersAreTold) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  // Reusable as well as ephemeral, because both temp and temp2 register with it.
  std::string eph = server_->CreatePreAuthKey(KeyOpts(true, true));
  ControlClient* watcher = Join(Options("watcher", key));
  ControlClient* temp = Join(Options("temp", eph, /*ephemeral=*/true));
  ASSERT_TRUE(watcher && temp);
  ASSERT_TRUE(WaitFor(watcher, [](const NetMap& m) { return m.peers.size() == 1; }));
  EXPECT_EQ(server_->Nodes().size(), 2u);
  temp->Close();
  // Checked without waiting: Close must have finished the logout by the time it returns. The
  // watcher hears of it over its own stream, so the next check does wait.
  EXPECT_EQ(server_->Nodes().size(), 1u);  // logged out, deleted at once
  EXPECT_TRUE(WaitFor(watcher, [](const NetMap& m) { return m.peers.empty(); }));

  // Without the logout, the server removes it once its stream closes.
  auto opts = Options("temp2", eph, /*ephemeral=*/false);
  // The key makes this node ephemeral on the server, but the client's own flag is off, so closing
  // it sends no logout. The removal then happens some time after the stream ends, hence the wait
  // below.
  ControlClient* silent = Join(opts);
  ASSERT_TRUE(silent);
  EXPECT_EQ(server_->Nodes().size(), 2u);
  silent->Close();
  auto until = Clock::now() + 10s;
  while (server_->Nodes().size() != 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->Nodes().size(), 1u);
}

TEST_F(ControlE2E, DeadlineHoldsWhenTheServerNeverAnswers) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Keeps the accepted connections open. If they were destroyed in the loop, the sockets would
  // close and the client would see a broken connection instead of running into its deadline.
  std::vector<std::unique_ptr<TcpConn>> held;
  Scope stop = Scope::Background().WithCancel();
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*listener)->Accept(stop);
      if (!c) return;
      held.push_back(std::move(*c));  // accepted, never answered
    }
  });
  auto opts = Options("mute", "hskey-auth-x");
  // Replaces the lab server's URL with that of the silent listener, whose port the system chose.
  opts.control_url = "http://" + (*listener)->Addr();
  ControlClient* cc = NewClient(opts);
  Error err = cc->Register(Within(300ms));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Scope::DeadlineExceeded())) << err.message();
  // No poll was ever started, so no map can arrive and only the scope's deadline can end this
  // wait.
  Error waited = cc->WaitNetMap(Within(100ms)).error();
  EXPECT_TRUE(waited.Is(Scope::DeadlineExceeded())) << waited.message();
  // Accept blocks until it is cancelled or the listener closes, so both come before the join,
  // which would otherwise wait forever.
  stop.Cancel();
  (*listener)->Close();
  acceptor.join();
}

// Drives by hand the layers that ControlClient normally hides: fetch the server key, dial Noise,
// start HTTP/2 on that connection, then register and read the map stream. All three requests share
// the one session.
TEST_F(ControlE2E, NoiseSessionCarriesHttp2AndAZstdMapStream) {
  auto url = ControlUrl::Parse(server_->URL());
  ASSERT_TRUE(url);
  auto machine = NewPrivateKey();
  auto server_key = FetchServerKey(Within(5s), *url, 116, {});
  ASSERT_TRUE(server_key) << server_key.error().message();
  EXPECT_EQ(*server_key, server_->NoisePublicKey());
  auto conn = DialNoise(Within(5s), *url, 116, machine, *server_key, {});
  ASSERT_TRUE(conn) << conn.error().message();
  // The connection moves into the HTTP/2 client here, and conn must not be used after this.
  auto h2 = H2Client::Start(std::move(*conn), url->authority);
  ASSERT_TRUE(h2);

  // An unknown node key is a 404 with Headscale's text.
  MapRequest map;
  map.version = 116;
  // The private half is thrown away, since the requests in this test carry only the public key.
  map.node_key = PublicFromPrivate(NewPrivateKey());
  map.stream = true;
  auto resp = (*h2)->Do(Within(5s), "POST", "/machine/map", {}, EncodeMapRequest(map));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 404);
  EXPECT_EQ(*(*resp)->ReadAll(Within(5s), 1024), "node not found");

  RegisterRequest reg;
  reg.version = 116;
  // The same node key as in the refused map request. Registering it is all that changes before
  // that request is sent again unaltered and gets 200 instead of 404.
  reg.node_key = map.node_key;
  reg.auth_key = server_->CreatePreAuthKey({});
  reg.hostinfo.hostname = "raw";
  auto r = (*h2)->Do(Within(5s), "POST", "/machine/register", {}, EncodeRegisterRequest(reg));
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->status(), 200);
  auto reply = ParseRegisterReply(*(*r)->ReadAll(Within(5s), 1 << 20));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->machine_authorized);

  // The stream's first frame: LE32 length, then a zstd frame with Node.
  auto stream = (*h2)->Do(Within(5s), "POST", "/machine/map", {}, EncodeMapRequest(map));
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)->status(), 200);
  MapFrameReader frames;
  std::optional<std::string> payload;
  // A read may end in the middle of a frame, in which case Next succeeds with an empty optional
  // and the loop reads more. The reader keeps the earlier bytes between calls.
  while (!payload) {
    char buf[4096];
    auto n = (*stream)->Read(Within(5s), buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    frames.Feed(std::string_view(buf, *n));
    auto next = frames.Next();
    ASSERT_TRUE(next);
    payload = *next;
  }
  // These four bytes are the magic number that opens a zstd frame, so the payload was really
  // compressed.
  EXPECT_EQ(payload->substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
  auto json = DecodeMapPayload(*payload);
  ASSERT_TRUE(json);
  auto msg = ParseMapResponse(*json);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(msg->node);
  EXPECT_EQ(msg->node->node_key, map.node_key);
  (*h2)->Close();
}

// Fetching the key with version 100 still succeeds; the refusal shows up as a failed dial.
TEST_F(ControlE2E, TooOldClientVersionIsDroppedAfterTheHandshake) {
  auto url = ControlUrl::Parse(server_->URL());
  auto server_key = FetchServerKey(Within(5s), *url, 100, {});
  ASSERT_TRUE(server_key);
  auto conn = DialNoise(Within(5s), *url, 100, NewPrivateKey(), *server_key, {});
  EXPECT_FALSE(conn);
}

class ControlKeepAlive : public ControlE2E {
 protected:
  // Set in the constructor because SetUp copies the value into the server's configuration.
  ControlKeepAlive() { keepalive_ = 100ms; }
};

TEST_F(ControlKeepAlive, KeepAlivesHoldThePollOpenPastTheWatchdog) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  auto opts = Options("cam", key);
  // Four keep-alive intervals long. The sleep below lasts 1200 ms, three watchdog periods, so a
  // poll that keep-alives did not hold open would have been dropped by then.
  opts.watchdog = 400ms;
  ControlClient* cc = Join(opts);
  ASSERT_TRUE(cc);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(cc->PollError()) << cc->PollError().message();
  EXPECT_TRUE(server_->Nodes().at(0).online);
}

// Counts the maps a poll delivers, for a test to wait on.
struct MapCounter {
  // Guards maps, which the poll thread raises while the test thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int maps = 0;

  void Count() {
    std::lock_guard lock(mu);
    ++maps;
    cv.notify_all();
  }
  // n is the total since the counter was made, so maps that came before the call count too.
  // Returns false if the limit passes first.
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return maps >= n; });
  }
};

TEST_F(ControlE2E, WatchdogDropsASilentPollAndReconnects) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  auto opts = Options("cam", key);
  opts.watchdog = 200ms;  // the server's keep-alives come every 50 s here
  // Shared with the poll thread, which may still deliver a map after the
  // test body has ended and before the fixture closes the client.
  auto counter = std::make_shared<MapCounter>();
  ControlClient* cc = NewClient(opts);
  ASSERT_FALSE(cc->Register(Within(5s)));
  // The first stream brings the first map. No other node joins, so no peer change accounts for a
  // second one; it is expected from the stream opened after the watchdog fired.
  ASSERT_FALSE(cc->StartMapPoll([counter](const NetMap&) { counter->Count(); }));
  // Each reconnect starts a new stream with a new full map.
  EXPECT_TRUE(counter->WaitFor(2, 10s));
}

TEST_F(ControlE2E, NewServerNoiseKeyIsFetchedAfterAFailedHandshake) {
  std::string key = server_->CreatePreAuthKey(KeyOpts(true));
  auto opts = Options("cam", key);
  // Keeps the pauses between retries short, so that the reconnect fits well inside the 10 s wait.
  opts.max_backoff = 100ms;
  // Shared with the poll thread, which may still deliver a map after the
  // test body has ended and before the fixture closes the client.
  auto counter = std::make_shared<MapCounter>();
  ControlClient* cc = NewClient(opts);
  ASSERT_FALSE(cc->Register(Within(5s)));
  ASSERT_FALSE(cc->StartMapPoll([counter](const NetMap&) { counter->Count(); }));
  // The key is rotated only once a map has arrived, so the rotation hits a poll that is already
  // running.
  ASSERT_TRUE(counter->WaitFor(1, 10s));
  server_->RotateNoiseKey();
  // The poll was cut; it comes back only under the new key.
  EXPECT_TRUE(counter->WaitFor(2, 10s));
  // A request outside the poll must work under the new key as well.
  EXPECT_FALSE(cc->UpdateEndpoints(Within(5s), {}, 900));
}

}  // namespace
}  // namespace kiv::mesh

#ifdef KIV_HAVE_LAB_CA
#include "lab_ca.h"

namespace kiv::mesh {
namespace {

// Runs two clients that differ only in CA file and state directory, so the outcome depends on
// whether the CA is known.
TEST(ControlTls, HttpsLoginServerIsCheckedAgainstTheGivenCa) {
  char tmpl[] = "/tmp/kiv-control-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  auto ca = kivlab::LabCa::Create();
  ASSERT_TRUE(ca);
  auto cert = ca->IssueLocalhostCert();
  ASSERT_TRUE(cert);
  ASSERT_FALSE(ca->WriteCertFile(root + "/ca.pem"));
  kivlab::ControlServerConfig cfg;
  cfg.tls_cert_pem = cert->cert_pem;
  cfg.tls_key_pem = cert->key_pem;
  auto server = kivlab::ControlServer::Start(cfg);
  ASSERT_TRUE(server) << server.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ((*server)->URL().rfind("https://127.0.0.1:", 0), 0u);

  ControlClientOptions o;
  o.control_url = (*server)->URL();
  o.hostname = "tls";
  // A single-use key shared by both clients. The second can register only if the first failed
  // before its key was spent, that is, during the TLS handshake.
  o.auth_key = (*server)->CreatePreAuthKey({});
  o.state_dir = root + "/untrusting";
  {
    auto cc = ControlClient::Create(o);
    ASSERT_TRUE(cc);
    Error err = (*cc)->Register(Within(5s));
    ASSERT_TRUE(err) << "a certificate from an unknown CA must be refused";
    EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  }
  o.ca_file = root + "/ca.pem";
  o.state_dir = root + "/trusting";
  auto cc = ControlClient::Create(o);
  ASSERT_TRUE(cc);
  Error err = (*cc)->Register(Within(5s));
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE((*cc)->StartMapPoll(nullptr));
  auto map = (*cc)->WaitNetMap(Within(5s));
  ASSERT_TRUE(map) << map.error().message();
  // The first address is still free, so the refused client left no node behind.
  EXPECT_EQ(map->self.addresses.at(0), "100.64.0.1/32");
  (*cc)->Close();
  (*server)->Stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv::mesh
#endif
