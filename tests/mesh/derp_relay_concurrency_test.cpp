// The DERP client and transport against the lab relay over loopback TLS:
// login, trust, admission, datagrams by key, reconnects, pings, keep-alives,
// peer-gone notices and idle connections.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "derp/derp_server.h"
#include "common/tcp.h"
#include "lab_ca.h"
#include "mesh/derp/client.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/derp/wireguard_transport.h"
#include "mesh/tls/tls_conn.h"
#include "mesh/wireguard/device.h"
#include "wireguard_fixture.h"

namespace kiv::mesh::derp {
namespace {

using namespace std::chrono_literals;
// The region id the tests share. The lab relay names its node after it, so NodeName is checked
// against "900", and the literal "derp:900" below has to change along with it. No map built here
// holds kRegion + 1, which makes that the unknown region.
constexpr int kRegion = 900;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What a transport handed to its owner, collected for the test to wait on.
struct Inbox {
  // Guards both vectors. Transport callbacks append from other threads, so a test takes this lock
  // before it reads either one.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<Key, int, std::vector<uint8_t>>> datagrams;
  std::vector<std::pair<Key, PeerGoneReason>> gone;

  void AddDatagram(const Key& k, int region, std::vector<uint8_t> d) {
    std::lock_guard lock(mu);
    datagrams.emplace_back(k, region, std::move(d));
    // One condition variable serves both kinds of waiter, so notify_all lets whichever of them is
    // waiting recheck its own count.
    cv.notify_all();
  }
  void AddGone(const Key& k, PeerGoneReason r) {
    std::lock_guard lock(mu);
    gone.emplace_back(k, r);
    cv.notify_all();
  }
  // Waits for the total since the inbox was made, because nothing is removed from the vector. A
  // test that has already had one datagram waits for 2 to see the next. More than n also passes,
  // so tests that need an exact count check the size afterwards.
  bool WaitDatagrams(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return datagrams.size() >= n; });
  }
  bool WaitGone(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return gone.size() >= n; });
  }
};

// Polls f every 10 ms for state that has no notification to wait on, such as the relay's list of
// logged-in keys. f may run many times, so it must be repeatable.
template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the deadline, so a condition that came true during the last sleep still
  // counts, and f runs at least once even with a zero timeout.
  return f();
}

// The CA and certificate are made once for the suite, while each test gets its own relay, inboxes
// and transports. Tests that need other relay settings close the relay from SetUp and start a
// second one.
class DerpRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kivlab::LabCa::Create();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = new kivlab::LabCa(std::move(*ca));
    auto cert = ca_->IssueLocalhostCert();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = new kivlab::CertAndKey(*cert);
    // The process id keeps test processes running at the same time from overwriting or deleting
    // each other's CA file.
    ca_path_ = new std::string(fmt::format("{}/derp-test-ca-{}.pem", ::testing::TempDir(), ::getpid()));
    // The returned error is true when something went wrong, so success is checked with
    // ASSERT_FALSE. The same reading applies to Send, SendPackets and Ping in the tests.
    ASSERT_FALSE(ca_->WriteCertFile(*ca_path_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(*ca_path_);
    delete ca_path_;
    delete cert_;
    delete ca_;
  }

  // Port 0 lets the system pick a free port. Tests reach the relay through Region() or Port()
  // instead of a fixed number.
  void SetUp() override { StartServer(0); }
  void TearDown() override {
    // Transports go first, so they do not start redialling a relay that is shutting down. Some
    // tests have closed theirs by now, so Close has to accept a second call.
    for (auto& t : transports_) t->Close();
    if (server_) server_->Close();
  }

  // With the default empty admit, the freshly generated keys of the other tests can log in. The 60
  // s keep-alive is long enough to stay out of the way of tests that do not ask for a shorter one.
  void StartServer(uint16_t port, std::function<bool(const Key&)> admit = {},
                   std::chrono::milliseconds keep_alive = 60s) {
    kivlab::DerpServerConfig cfg;
    cfg.port = port;
    cfg.admit = std::move(admit);
    cfg.keep_alive = keep_alive;
    StartServerWith(std::move(cfg));
  }

  // Starts the relay with cfg and the suite's certificate.
  void StartServerWith(kivlab::DerpServerConfig cfg) {
    cfg.cert_pem = cert_->cert_pem;
    cfg.key_pem = cert_->key_pem;
    auto s = kivlab::DerpServer::Start(cfg);
    // A failed ASSERT returns from this helper alone, not from the test that called it. Callers
    // that must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Replaces and destroys the previous relay. Tests close the old one before they come here,
    // which also frees its port for reuse.
    server_ = std::move(*s);
  }

  // A snapshot of where the relay listens now. A transport keeps the map it was given, so a relay
  // restarted on another port would be out of its reach.
  DerpMap Map() const {
    DerpMap m;
    m.regions[kRegion] = server_->Region(kRegion);
    return m;
  }

  // Outlives every transport, whose callbacks write into it.
  Inbox& NewInbox() { return *inboxes_.emplace_back(std::make_unique<Inbox>()); }

  ClientOptions Opts(const PrivateKey& k) const {
    ClientOptions o;
    o.private_key = k;
    o.ca_file = *ca_path_;
    return o;
  }

  // Builds a transport that reports into inbox, gives it the current map and keeps it in
  // transports_ until the fixture ends. Passing home 0 leaves it without a home region, which
  // makes its connections subject to the idle timeout.
  DerpTransport& NewTransport(const PrivateKey& k, Inbox& inbox, int home = kRegion,
                              std::chrono::milliseconds idle = 60s) {
    TransportConfig cfg;
    cfg.private_key = k;
    cfg.ca_file = *ca_path_;
    cfg.idle_timeout = idle;
    // Captures the inbox by reference, so it must come from NewInbox and not be a local of the
    // test: the transport lives on after the test body returns.
    cfg.on_datagram = [&inbox](const Key& src, int region, std::vector<uint8_t> d) {
      inbox.AddDatagram(src, region, std::move(d));
    };
    cfg.on_peer_gone = [&inbox](const Key& peer, int, PeerGoneReason r) { inbox.AddGone(peer, r); };
    // Held by pointer, so the reference returned for one transport stays valid when a later call
    // makes the vector grow.
    transports_.push_back(std::make_unique<DerpTransport>(cfg));
    auto& t = *transports_.back();
    t.SetDerpMap(Map());
    if (home) t.SetHomeRegion(home);
    return t;
  }

  // Static because gtest makes a new fixture object for each test, while these three must last
  // from SetUpTestSuite to TearDownTestSuite.
  static kivlab::LabCa* ca_;
  static kivlab::CertAndKey* cert_;
  static std::string* ca_path_;
  // Members are destroyed in reverse order: transports, then the inboxes their callbacks write to,
  // then the relay. Keep transports_ declared after inboxes_.
  std::unique_ptr<kivlab::DerpServer> server_;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
  std::vector<std::unique_ptr<DerpTransport>> transports_;
};

kivlab::LabCa* DerpRelayTest::ca_ = nullptr;
kivlab::CertAndKey* DerpRelayTest::cert_ = nullptr;
std::string* DerpRelayTest::ca_path_ = nullptr;

TEST_F(DerpRelayTest, LogsInWithTheNodeKeyAndLearnsTheServerKey) {
  auto key = PrivateKey::Generate();
  auto c = Client::Connect(Scope::Background().WithTimeout(10s), server_->Region(kRegion), Opts(key));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->ServerKey(), server_->PublicKey());
  EXPECT_EQ((*c)->Info().version, 2);
  EXPECT_EQ((*c)->NodeName(), std::to_string(kRegion));
  // Polled, since the client's Connect can return a moment before the relay has the key on its
  // list. The same holds for the removal after Close.
  EXPECT_TRUE(Eventually([&] { return server_->IsConnected(key.Public()); }));
  (*c)->Close();
  EXPECT_TRUE(Eventually([&] { return !server_->IsConnected(key.Public()); }));
}

// Returns the SHA-256 of the first certificate in pem as 64 lowercase hex digits, the form a pin
// takes after its prefix. The digest covers the certificate's DER encoding, so PEM line breaks do
// not affect it.
std::string LeafSha256(const std::string& pem) {
  // The memory BIO reads straight from pem without copying it, so it has to be freed before the
  // string goes away.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char md[32];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  BIO_free(bio);
  std::string hex;
  // Two digits per byte with a leading zero: 0x0a becomes "0a". Without the padding the pin would
  // come out short.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Each row alters the relay's node entry and then tries a login. The certificate is for localhost,
// so host_name relay.example fails by itself but passes once cert_name is localhost. Rows with
// that host name still reach the relay, so the dial does not depend on host_name.
TEST_F(DerpRelayTest, ServerCertificateIsCheckedAsTheMapSays) {
  struct Case {
    const char* name;
    bool with_ca;
    std::string host_name;
    bool insecure;
    std::string cert_name;
    const char* want_error;  // nullptr: login succeeds
  };
  // A pin travels in the cert_name field and is told from a plain name by its prefix. The pinned
  // row passes without the lab CA, so a matching pin stands in for the chain check.
  std::string pin = "sha256-raw:" + LeafSha256(cert_->cert_pem);
  std::vector<Case> cases = {
      {"lab CA trusted", true, "localhost", false, "", nullptr},
      {"unknown CA", false, "localhost", false, "", "certificate verify failed"},
      {"name not in certificate", true, "relay.example", false, "", "certificate verify failed"},
      {"insecure for tests", false, "relay.example", true, "", nullptr},
      {"certificate checked against CertName", true, "relay.example", false, "localhost", nullptr},
      {"CertName not in certificate", true, "localhost", false, "relay.example", "certificate verify failed"},
      {"pinned leaf", false, "localhost", false, pin, nullptr},
      {"pinned other leaf", false, "localhost", false, "sha256-raw:" + std::string(64, '0'), "pinned"},
  };
  for (const auto& c : cases) {
    DerpRegion region = server_->Region(kRegion);
    region.nodes[0].host_name = c.host_name;
    region.nodes[0].insecure_for_tests = c.insecure;
    region.nodes[0].cert_name = c.cert_name;
    auto opts = Opts(PrivateKey::Generate());
    // With no CA file the client falls back to its default trust, which does not include the lab
    // CA.
    if (!c.with_ca) opts.ca_file.clear();
    auto got = Client::Connect(Scope::Background().WithTimeout(10s), region, opts);
    if (c.want_error) {
      ASSERT_FALSE(got.ok()) << c.name;
      // Matching part of the message keeps an unrelated failure, such as a refused dial, from
      // passing as a certificate error.
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos) << c.name << ": " << got.error().message();
    } else {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    }
  }
}

TEST_F(DerpRelayTest, TrustsTheCaNamedBySslCertFile) {
  auto opts = Opts(PrivateKey::Generate());
  opts.ca_file.clear();
  ::setenv("SSL_CERT_FILE", ca_path_->c_str(), 1);
  // The variable has to be set while Connect runs. It is removed straight afterwards, before the
  // check, so it cannot change what later tests in this process trust.
  auto got = Client::Connect(Scope::Background().WithTimeout(10s), server_->Region(kRegion), opts);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(got.ok()) << got.error().message();
}

TEST_F(DerpRelayTest, TriesTheRegionsNodesInOrder) {
  DerpRegion region = server_->Region(kRegion);
  DerpNode dead = region.nodes[0];
  dead.name = "dead";
  dead.derp_port = 1;  // nothing listens on loopback port 1
  DerpNode stun = region.nodes[0];
  stun.name = "stun";
  stun.stun_only = true;
  stun.derp_port = 1;
  // The order becomes stun, dead, working relay. Connect has to pass over the STUN-only node,
  // survive the refused dial on the second and go on to the third.
  region.nodes.insert(region.nodes.begin(), {stun, dead});
  auto got = Client::Connect(Scope::Background().WithTimeout(10s), region, Opts(PrivateKey::Generate()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The two added nodes were renamed, so this name can come only from the original one.
  EXPECT_EQ((*got)->NodeName(), std::to_string(kRegion));
}

TEST_F(DerpRelayTest, RelayAdmitsOnlyKeysItIsToldTo) {
  auto allowed = PrivateKey::Generate();
  server_->Close();
  // The public key is captured by value because the relay keeps this function until the fixture is
  // torn down, after the test's locals are gone.
  StartServer(0, [pub = allowed.Public()](const Key& k) { return k == pub; });
  auto scope = Scope::Background().WithTimeout(10s);
  // A refused key makes Connect itself fail, so callers do not get a client that breaks later.
  // Both attempts share one 10 s scope.
  EXPECT_FALSE(Client::Connect(scope, server_->Region(kRegion), Opts(PrivateKey::Generate())).ok());
  EXPECT_TRUE(Client::Connect(scope, server_->Region(kRegion), Opts(allowed)).ok());
}

// Speaks plain HTTP over TLS without the DERP client, which would send the upgrade header by
// itself.
TEST_F(DerpRelayTest, UpgradeWithoutDerpHeaderIsRefused) {
  auto fd = DialTcp(Scope::Background(), "127.0.0.1", server_->Port(), {.connect_timeout = 2s});
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  tls::ClientOptions o;
  o.server_name = "localhost";
  o.ca_file = *ca_path_;
  auto conn = tls::TlsConn::Client(Scope::Background().WithTimeout(5s), *fd, o);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::string req = "GET /derp HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE((*conn)->Write(req.data(), req.size()).ok());
  std::string resp;
  char buf[512];
  (*conn)->SetReadDeadline(Clock::now() + 5s);
  // The loop ends when Read yields no value, be it because the relay closed or because the 5 s
  // deadline passed. Whatever arrived by then is what gets checked.
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n) break;
    resp.append(buf, *n);
  }
  // rfind with position 0 looks at the start of the string alone, so this asks whether the
  // response begins with the 426 status line.
  EXPECT_EQ(resp.rfind("HTTP/1.1 426 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("DERP requires connection upgrade"), std::string::npos) << resp;
}

// TCP hands the transport a window's worth of datagrams at once (1 500 are
// about 2 MB, 50 ms at 40 MB/s), faster than its writer can pass them on
// (here a relay that takes 4 MB/s); the transport keeps them rather than
// dropping what was just sent.
TEST_F(DerpRelayTest, AWindowHandedOverAtOnceIsQueuedNotDropped) {
  server_->Close();
  kivlab::DerpServerConfig cfg;
  cfg.token_bucket_bytes_per_second = 4 << 20;
  cfg.token_bucket_bytes_burst = 64 << 10;
  // 1500 datagrams of 1280 bytes are 1,920,000 bytes. Less the 64 KiB burst, at 4 MiB a second
  // they take about 0.45 s to pass, so nearly the whole window has to sit in the queue.
  ASSERT_NO_FATAL_FAILURE(StartServerWith(std::move(cfg)));
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  Inbox &ia = NewInbox(), &ib = NewInbox();
  auto& a = NewTransport(ka, ia);
  auto& b = NewTransport(kb, ib);
  ASSERT_TRUE(a.WaitConnected(kRegion, 10000ms));
  ASSERT_TRUE(b.WaitConnected(kRegion, 10000ms));

  constexpr uint64_t kWindow = 1500;
  std::vector<uint8_t> datagram(1280, 0x5a);
  for (uint64_t i = 0; i < kWindow; ++i) ASSERT_FALSE(a.Send(kRegion, kb.Public(), datagram));
  // A Send without error means accepted, not written, so the counters are polled. Waiting for the
  // sum and not for sent alone makes a drop fail at once in the next check instead of after the
  // full timeout.
  ASSERT_TRUE(Eventually([&] { return a.Stats().sent + a.Stats().dropped == kWindow; }));
  EXPECT_EQ(a.Stats().dropped, 0u);
  EXPECT_EQ(a.Stats().sent, kWindow);
}

TEST_F(DerpRelayTest, TwoNodesExchangeDatagramsByKey) {
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  Inbox &ia = NewInbox(), &ib = NewInbox();
  auto& a = NewTransport(ka, ia);
  auto& b = NewTransport(kb, ib);
  ASSERT_TRUE(a.WaitConnected(kRegion, 10000ms));
  ASSERT_TRUE(b.WaitConnected(kRegion, 10000ms));
  EXPECT_TRUE(a.IsConnected(kRegion));

  // Through the WireGuard-facing adapter, as the device would send.
  WireguardTransport wg(a);
  // An endpoint that is not a DERP one must be ignored. This goes first, so if it were relayed it
  // would arrive as the first datagram and upset both the count and the order below.
  wg.Send(FromDerpKey(kb.Public()), "udp:127.0.0.1:9", Bytes("not ours"));
  for (int i = 0; i < 20; ++i) wg.Send(FromDerpKey(kb.Public()), "derp:900", Bytes(fmt::format("datagram {}", i)));
  ASSERT_TRUE(ib.WaitDatagrams(20));
  {
    // The wait accepts 20 or more, so the size is checked again for exactly 20. Comparing by index
    // also shows that order is kept.
    std::lock_guard lock(ib.mu);
    ASSERT_EQ(ib.datagrams.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(std::get<0>(ib.datagrams[i]), ka.Public());
      EXPECT_EQ(std::get<1>(ib.datagrams[i]), kRegion);
      EXPECT_EQ(std::get<2>(ib.datagrams[i]), Bytes(fmt::format("datagram {}", i)));
    }
  }
  // Disco never reaches WireGuard.
  std::vector<uint8_t> disco = {0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
  disco.resize(100, 7);
  // Disco goes ahead of "reply" on the same connection. By the time the reply is in the inbox the
  // disco packet has been dealt with, so an inbox of one proves it was held back.
  ASSERT_FALSE(b.Send(kRegion, ka.Public(), disco));
  ASSERT_FALSE(b.Send(kRegion, ka.Public(), Bytes("reply")));
  ASSERT_TRUE(ia.WaitDatagrams(1));
  {
    std::lock_guard lock(ia.mu);
    ASSERT_EQ(ia.datagrams.size(), 1u);
    EXPECT_EQ(std::get<0>(ia.datagrams[0]), kb.Public());
    EXPECT_EQ(std::get<2>(ia.datagrams[0]), Bytes("reply"));
  }
  // Disco has its own counter, so received stands at 1 for the reply alone.
  EXPECT_EQ(a.Stats().disco_received, 1u);
  EXPECT_EQ(a.Stats().received, 1u);
  EXPECT_EQ(b.Stats().received, 20u);

  // Both are refused in the call itself: a region the map does not have, and a packet one byte
  // over the limit.
  EXPECT_TRUE(a.Send(kRegion + 1, kb.Public(), Bytes("x")));
  EXPECT_TRUE(a.Send(kRegion, kb.Public(), std::vector<uint8_t>(kMaxPacketSize + 1)));
}

TEST_F(DerpRelayTest, ReconnectsAfterTheRelayRestarts) {
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  Inbox &ia = NewInbox(), &ib = NewInbox();
  auto& a = NewTransport(ka, ia);
  auto& b = NewTransport(kb, ib);
  ASSERT_TRUE(a.WaitConnected(kRegion, 10000ms));
  ASSERT_TRUE(b.WaitConnected(kRegion, 10000ms));
  // Read before Close, since the transports keep a map with this port and can find the new relay
  // only there.
  uint16_t port = server_->Port();
  server_->Close();
  StartServer(port);
  // Asks the new relay, not the transports, which may still take the old connection for a live
  // one. The new relay can know these keys only after a redial.
  ASSERT_TRUE(Eventually([&] { return server_->IsConnected(ka.Public()) && server_->IsConnected(kb.Public()); }));
  ASSERT_FALSE(a.Send(kRegion, kb.Public(), Bytes("after restart")));
  ASSERT_TRUE(ib.WaitDatagrams(1));
  std::lock_guard lock(ib.mu);
  EXPECT_EQ(std::get<2>(ib.datagrams.back()), Bytes("after restart"));
  // The first login plus at least one redial. The number of redials depends on timing, so it is
  // not pinned down.
  EXPECT_GE(a.Stats().connects, 2u);
}

TEST_F(DerpRelayTest, PingsAreAnsweredBothWays) {
  auto ka = PrivateKey::Generate();
  Inbox& ia = NewInbox();
  auto& a = NewTransport(ka, ia);
  ASSERT_TRUE(a.WaitConnected(kRegion, 10000ms));
  EXPECT_FALSE(a.Ping(kRegion, 5000ms));
  // WaitConnected speaks for the client's side. The relay may list the key slightly later, and its
  // own ping needs that entry.
  ASSERT_TRUE(Eventually([&] { return server_->IsConnected(ka.Public()); }));
  EXPECT_FALSE(server_->Ping(ka.Public(), 5000ms));
  // No connection exists for this region, so the ping has to report an error.
  EXPECT_TRUE(a.Ping(kRegion + 1, 100ms));
}

TEST_F(DerpRelayTest, ClientLearnsTheRelaysSendRateAndStillDelivers) {
  server_->Close();
  kivlab::DerpServerConfig cfg;
  cfg.token_bucket_bytes_per_second = 1 << 20;
  cfg.token_bucket_bytes_burst = 4096;
  ASSERT_NO_FATAL_FAILURE(StartServerWith(std::move(cfg)));
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  auto scope = Scope::Background().WithTimeout(10s);
  auto a = Client::Connect(scope, server_->Region(kRegion), Opts(ka));
  auto b = Client::Connect(scope, server_->Region(kRegion), Opts(kb));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->Info().token_bucket_bytes_per_second, 1 << 20);
  EXPECT_EQ((*a)->Info().token_bucket_bytes_burst, 4096);
  // The relay forwards to keys that are logged in, so b has to be listed before a sends to it.
  ASSERT_TRUE(Eventually([&] { return server_->IsConnected(kb.Public()); }));
  // A datagram larger than the burst must still go out, not stall.
  std::vector<OutgoingPacket> batch(3, OutgoingPacket{kb.Public(), std::vector<uint8_t>(8000, 4)});
  // Three datagrams of 8000 bytes against a burst of 4096: a sender that waited for a full
  // datagram's worth of tokens would wait forever. At 1 MiB a second the 24,000 bytes need about
  // 23 ms.
  ASSERT_FALSE((*a)->SendPackets(batch));
  for (int i = 0; i < 3; ++i) {
    auto m = (*b)->Recv(5000ms);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // Recv returns whatever message comes next, so the kind is checked before data is read.
    ASSERT_EQ(m->kind, ReceivedMessage::Kind::kPacket);
    EXPECT_EQ(m->data.size(), 8000u);
  }
}

TEST_F(DerpRelayTest, ServerSendsKeepAlives) {
  server_->Close();
  StartServer(0, {}, 50ms);
  auto c = Client::Connect(Scope::Background().WithTimeout(10s), server_->Region(kRegion),
                           Opts(PrivateKey::Generate()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Two in a row show that keep-alives repeat. Nothing else is sent on this connection, so they
  // are the next messages to come.
  for (int i = 0; i < 2; ++i) {
    auto m = (*c)->Recv(5000ms);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->kind, ReceivedMessage::Kind::kKeepAlive);
  }
}

TEST_F(DerpRelayTest, SilentRelayIsTreatedAsDeadAndRedialled) {
  // The relay's keep-alives come every minute; a read deadline far shorter
  // than that makes the client give up on the quiet connection and redial.
  TransportConfig cfg;
  cfg.private_key = PrivateKey::Generate();
  cfg.ca_file = *ca_path_;
  // Set by hand because NewTransport has no parameter for the read timeout. No callbacks are
  // needed, as no datagrams are sent.
  cfg.read_timeout = 300ms;
  transports_.push_back(std::make_unique<DerpTransport>(cfg));
  DerpTransport& t = *transports_.back();
  t.SetDerpMap(Map());
  t.SetHomeRegion(kRegion);
  // The first login and two redials, so the read deadline is shown to work on a redialled
  // connection too.
  EXPECT_TRUE(Eventually([&] { return t.Stats().connects >= 3; }));
}

TEST_F(DerpRelayTest, PeersLearnWhenASenderLeavesOrIsNotThere) {
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  Inbox &ia = NewInbox(), &ib = NewInbox();
  auto& a = NewTransport(ka, ia);
  auto& b = NewTransport(kb, ib);
  ASSERT_TRUE(a.WaitConnected(kRegion, 10000ms));
  ASSERT_TRUE(b.WaitConnected(kRegion, 10000ms));

  // Disco to an absent key is answered with "not here"; WireGuard is not.
  Key nobody = PrivateKey::Generate().Public();
  // Sent before the disco packet on the same connection, so a notice for it would arrive first and
  // make the count below two.
  ASSERT_FALSE(a.Send(kRegion, nobody, std::vector<uint8_t>(148, 1)));
  std::vector<uint8_t> disco = {0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
  disco.resize(80);
  ASSERT_FALSE(a.Send(kRegion, nobody, disco));
  ASSERT_TRUE(ia.WaitGone(1));
  {
    std::lock_guard lock(ia.mu);
    ASSERT_EQ(ia.gone.size(), 1u);
    EXPECT_EQ(ia.gone[0].first, nobody);
    EXPECT_EQ(ia.gone[0].second, PeerGoneReason::kNotHere);
  }

  // Gives b a datagram from a first. The relay's notice about a leaving is expected by a peer that
  // a has sent to.
  ASSERT_FALSE(a.Send(kRegion, kb.Public(), Bytes("hi")));
  ASSERT_TRUE(ib.WaitDatagrams(1));
  a.Close();
  ASSERT_TRUE(ib.WaitGone(1));
  std::lock_guard lock(ib.mu);
  EXPECT_EQ(ib.gone[0].first, ka.Public());
  EXPECT_EQ(ib.gone[0].second, PeerGoneReason::kDisconnected);
}

TEST_F(DerpRelayTest, IdleNonHomeConnectionClosesAndReopensOnSend) {
  auto ka = PrivateKey::Generate(), kb = PrivateKey::Generate();
  Inbox &ia = NewInbox(), &ib = NewInbox();
  auto& a = NewTransport(ka, ia, /*home=*/0, /*idle=*/300ms);
  auto& b = NewTransport(kb, ib);
  // b has to be logged in first, or the relay would have nobody to hand a's datagram to.
  ASSERT_TRUE(b.WaitConnected(kRegion, 10000ms));
  // Nothing waited for a to connect: Send accepts the datagram without a live connection and it
  // goes out once the dial is done.
  ASSERT_FALSE(a.Send(kRegion, kb.Public(), Bytes("first")));
  ASSERT_TRUE(ib.WaitDatagrams(1));
  ASSERT_TRUE(Eventually([&] { return !server_->IsConnected(ka.Public()); }));
  EXPECT_FALSE(a.IsConnected(kRegion));
  ASSERT_FALSE(a.Send(kRegion, kb.Public(), Bytes("second")));
  // The count includes "first", so 2 means that "second" arrived over a reopened connection.
  ASSERT_TRUE(ib.WaitDatagrams(2));
  // The home connection is exempt from the idle rule.
  EXPECT_TRUE(server_->IsConnected(kb.Public()));
}

TEST_F(DerpRelayTest, WireguardDevicesHandshakeAndTalkThroughTheRelay) {
  using wireguard::IpPrefix;
  using wireguard::testing::Ipv4Packet;
  // The same key pairs serve as WireGuard and DERP identities, so a device's peer key is also the
  // address the relay delivers to.
  auto wa = crypto::X25519::Generate(), wb = crypto::X25519::Generate();

  // The devices are single-threaded: relay threads post, this thread handles.
  struct Posted {
    char to;
    int region;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Posted> posted;
  auto make = [&](const crypto::X25519::KeyPair& k, char name) -> DerpTransport& {
    TransportConfig cfg;
    cfg.private_key = PrivateKey(k.private_key.span());
    cfg.ca_file = *ca_path_;
    // name is copied because it is a parameter of make and is gone when the callback runs. The
    // rest is captured by reference and lives in the test body.
    cfg.on_datagram = [&, name](const Key&, int region, std::vector<uint8_t> d) {
      std::lock_guard lock(mu);
      posted.push_back({name, region, std::move(d)});
      cv.notify_all();
    };
    transports_.push_back(std::make_unique<DerpTransport>(cfg));
    transports_.back()->SetDerpMap(Map());
    transports_.back()->SetHomeRegion(kRegion);
    return *transports_.back();
  };
  DerpTransport& da = make(wa, 'a');
  DerpTransport& db = make(wb, 'b');
  // The callbacks write into this test's locals, so the relay threads stop first.
  struct CloseFirst {
    // Declared after mu, cv and posted, so its destructor runs before theirs, also when a failed
    // ASSERT leaves the test early.
    DerpTransport &x, &y;
    ~CloseFirst() {
      x.Close();
      y.Close();
    }
  } close_first{da, db};
  ASSERT_TRUE(da.WaitConnected(kRegion, 10000ms));
  ASSERT_TRUE(db.WaitConnected(kRegion, 10000ms));
  WireguardTransport ta(da), tb(db);
  wireguard::Device a(wa.private_key, ta), b(wb.private_key, tb);
  a.AddPeer(wb.public_key, {*IpPrefix::Parse("100.64.0.2/32")}, DerpTransport::Endpoint(kRegion));
  // b has no endpoint for a until a's handshake arrives over the relay.
  b.AddPeer(wa.public_key, {*IpPrefix::Parse("100.64.0.1/32")}, "");
  std::vector<std::vector<uint8_t>> got_a, got_b;
  a.on_packet = [&](std::span<const uint8_t> p) { got_a.emplace_back(p.begin(), p.end()); };
  b.on_packet = [&](std::span<const uint8_t> p) { got_b.emplace_back(p.begin(), p.end()); };

  // Runs both devices on this thread until done holds or 10 s pass. Everything the devices do in
  // response, including calls to on_packet, happens inside this loop.
  auto pump_until = [&](const std::function<bool()>& done) {
    auto end = Clock::now() + 10s;
    while (!done() && Clock::now() < end) {
      std::deque<Posted> batch;
      {
        std::unique_lock lock(mu);
        // Wakes after 50 ms even when nothing was posted, so the devices' timers still get their
        // ticks.
        cv.wait_for(lock, 50ms, [&] { return !posted.empty(); });
        // Takes the whole queue at once and lets go of the lock, so relay threads can go on
        // posting while the devices handle this batch.
        batch.swap(posted);
      }
      // The endpoint is built from the region the datagram came in on. This is how b, which was
      // given none, finds its way back to a.
      for (auto& p : batch) (p.to == 'a' ? a : b).HandleDatagram(p.data, DerpTransport::Endpoint(p.region));
      a.Tick();
      b.Tick();
    }
    return done();
  };
  auto to_b = Ipv4Packet("100.64.0.1", "100.64.0.2", 200);
  // Sent once, before any session exists. The device has to hold the packet through the handshake,
  // which itself crosses the relay in both directions, and then deliver it.
  a.SendPacket(to_b);
  ASSERT_TRUE(pump_until([&] { return !got_b.empty(); }));
  EXPECT_EQ(got_b[0], to_b);
  auto to_a = Ipv4Packet("100.64.0.2", "100.64.0.1", 60);
  b.SendPacket(to_a);
  ASSERT_TRUE(pump_until([&] { return !got_a.empty(); }));
  EXPECT_EQ(got_a[0], to_a);
  // b began with an empty endpoint, so this value was learned from a's traffic.
  EXPECT_EQ(b.GetPeerStats(wa.public_key)->endpoint, DerpTransport::Endpoint(kRegion));
}

}  // namespace
}  // namespace kiv::mesh::derp
