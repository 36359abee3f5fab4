// Our own address by STUN from the shared socket, against fake STUN servers
// on loopback that answer with an address of our choosing (a NAT's
// mapping) or drop requests: tries go again and to the next node, two
// regions tell a NAT that maps per destination, IPv6 servers are asked over
// the same socket, and a mapping that flaps stays advertised for a while.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mesh/crypto/x25519.h"
#include "mesh/direct_paths.h"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text must parse, because the optional is dereferenced without a check. An IPv6 address needs
// its brackets.
disco::AddrPort Ap(const std::string& text) { return *disco::AddrPort::Parse(text); }

// A STUN server on loopback: answers binding requests with `mapped` (or the
// sender's own address when empty), after dropping the first `drop` ones.
class FakeStun {
 public:
  // Returns null when the socket cannot be made or bound, so a test can assert on it or, on a host
  // without ::1, skip. The port stays zero in the address passed to bind, so the system picks a
  // free one and getsockname reads it back; several servers can therefore share 127.0.0.1.
  static std::unique_ptr<FakeStun> Start(const std::string& ip, std::string mapped = "", int drop = 0) {
    std::unique_ptr<FakeStun> s(new FakeStun());
    const bool v6 = ip.find(':') != std::string::npos;
    s->fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // On this early return the destructor finds no thread to join and closes the descriptor only
    // if one was opened.
    if (s->fd_ < 0 || ::bind(s->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
    ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    s->addr_ = Ap(v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port));
    s->mapped_ = std::move(mapped);
    s->drop_ = drop;
    FakeStun* raw = s.get();
    // Started last, so that Serve finds addr_, mapped_ and drop_ already set. The raw pointer
    // stays valid because the destructor joins the thread before the members go away.
    s->thread_ = std::thread([raw] { raw->Serve(); });
    return s;
  }
  // The order matters: the flag ends the loop in Serve, the join waits for that, and only then is
  // the descriptor closed, so the thread cannot poll one that is closed or already reused.
  ~FakeStun() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  const disco::AddrPort& addr() const { return addr_; }
  // Includes the dropped requests: a server that loses one and answers the next reports 2.
  int requests() const { return requests_; }
  // Serve reads mapped_ on its own thread, hence the lock. The next request it answers after this
  // gets the new address.
  void SetMapped(std::string m) {
    std::lock_guard lock(mu_);
    mapped_ = std::move(m);
  }

 private:
  FakeStun() = default;
  void Serve() {
    uint8_t buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ even when nothing arrives, which keeps the
      // join in the destructor short.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto tx = netcheck::ParseBindingRequest(std::span(buf, static_cast<size_t>(n)));
      if (!tx) continue;
      // The counter goes up before it is compared: with drop_ at 1, the first request counts 1 and
      // is dropped, the second counts 2 and is answered.
      if (++requests_ <= drop_) continue;
      std::string mapped;
      {
        std::lock_guard lock(mu_);
        mapped = mapped_;
      }
      disco::AddrPort seen;
      // With no mapping set, the sender sees its own source address come back, so the answer
      // reveals which port the request left from.
      if (!mapped.empty()) {
        seen = Ap(mapped);
      } else {
        char ip[INET6_ADDRSTRLEN] = {};
        uint16_t port;
        if (from.ss_family == AF_INET6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&from);
          ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
          port = ntohs(a->sin6_port);
          seen = Ap("[" + std::string(ip) + "]:" + std::to_string(port));
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&from);
          ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
          port = ntohs(a->sin_port);
          seen = Ap(std::string(ip) + ":" + std::to_string(port));
        }
      }
      // The transaction id of the request is echoed, since that is how a STUN client matches an
      // answer to what it asked.
      auto answer = netcheck::BindingResponseFor(*tx, seen.ip.ToString(), seen.port);
      (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  disco::AddrPort addr_;
  std::mutex mu_;
  std::string mapped_;
  int drop_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Owns the loop and the DirectPaths under test. The helpers reach direct_ inside RunSync, so that
// it is used on the loop and not on the test's thread; they fill locals by reference and so rely
// on RunSync returning only once the lambda has run.
class DirectStunTest : public ::testing::Test {
 protected:
  // Destroys direct_ on the loop while loop_ and derp_, which it was created with, still exist. It
  // may already be null, as when a test resets it itself.
  void TearDown() override {
    if (direct_) loop_.RunSync([this] { direct_.reset(); });
  }

  // Overwrites the key, the change callback and the STUN round timeout in o; other options, such
  // as deliver or endpoint_lifetime, are passed through as the test set them. A failed assertion
  // here leaves only Create, not the calling test.
  void Create(DirectPaths::Options o = {}, uint16_t port = 0) {
    o.disco_private = crypto::X25519::GeneratePrivate();
    o.on_endpoints_changed = [this] { ++changes_; };
    o.stun.round_timeout = 1s;
    auto d = DirectPaths::Create(loop_, derp_, std::move(o), port);
    ASSERT_TRUE(d.ok()) << d.error().message();
    direct_ = std::move(*d);
  }
  void Stun(std::vector<netcheck::ProbeSet> plan) {
    loop_.RunSync([&] { direct_->Stun(plan); });
  }
  std::vector<OwnEndpoint> Endpoints() {
    std::vector<OwnEndpoint> out;
    loop_.RunSync([&] { out = direct_->Endpoints(); });
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& e : Endpoints()) out.push_back(e.addr.ToString());
    return out;
  }
  std::optional<bool> Varies() {
    std::optional<bool> out;
    loop_.RunSync([&] { out = direct_->MappingVariesByDestIP(); });
    return out;
  }
  // Runs f on the test's thread every 5 ms, so f may itself use the RunSync helpers. The last call
  // after the deadline gives a condition that came true during the final sleep its chance.
  template <class F>
  bool Eventually(F f, Clock::duration timeout = 3s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  Loop loop_;
  derp::DerpTransport derp_{derp::TransportConfig{}};
  std::unique_ptr<DirectPaths> direct_;
  std::atomic<int> changes_{0};
};

// One probe set is followed through its tries. The exact request counts matter as much as the
// endpoints: they show that a lost request costs one more try and that an answer stops further
// ones.
TEST_F(DirectStunTest, ALostRequestIsTriedAgainAndTheNextNodeTakesOver) {
  Create();
  auto flaky = FakeStun::Start("127.0.0.1", "203.0.113.7:4000", 1);  // loses the first request
  ASSERT_TRUE(flaky);
  Stun({{1, netcheck::Family::kV4, {flaky->addr()}}});
  EXPECT_TRUE(Eventually([&] { return Texts() == std::vector<std::string>{"203.0.113.7:4000"}; }));
  EXPECT_EQ(flaky->requests(), 2);

  // A region whose first node is silent: the next try goes to its second node.
  auto silent = FakeStun::Start("127.0.0.1", "198.51.100.9:1", 1000);
  auto live = FakeStun::Start("127.0.0.1", "203.0.113.7:5000");
  ASSERT_TRUE(silent && live);
  Stun({{1, netcheck::Family::kV4, {silent->addr(), live->addr()}}});
  // Only the front is compared, because port 4000 from the first round is still remembered and
  // listed behind the new endpoint.
  EXPECT_TRUE(Eventually([&] { return !Texts().empty() && Texts().front() == "203.0.113.7:5000"; }));
  std::this_thread::sleep_for(300ms);  // past the third try's time
  EXPECT_EQ(silent->requests(), 1);
  EXPECT_EQ(live->requests(), 1);  // its answer ended the set
}

TEST_F(DirectStunTest, TwoRegionsTellWhetherOurNatMapsPerDestination) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool fixed_port;
    std::optional<bool> varies;
    bool forwarded;  // the STUN IPv4 address with our fixed port is advertised too
  };
  // The extra endpoint needs both conditions: the first row has a fixed port but one mapping, the
  // second has two mappings but a random port, and neither expects it.
  const std::vector<Case> cases = {
      {"same mapping", "203.0.113.7:4000", "203.0.113.7:4000", true, false, false},
      {"per-destination mapping, random port", "203.0.113.7:4000", "203.0.113.7:5000", false, true, false},
      // Someone who fixed our port may have forwarded it on the router.
      {"per-destination mapping, fixed port", "203.0.113.7:4000", "203.0.113.7:5000", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    if (c.fixed_port) {
      // Binds to port 0 only to learn a free port number. The socket has to be gone before Create
      // binds that same number.
      auto probe = UdpTransport::Bind(loop_, "0.0.0.0:0");
      ASSERT_TRUE(probe.ok());
      port = (*probe)->Port();
      loop_.RunSync([&] { probe->reset(); });
    }
    Create({}, port);
    auto one = FakeStun::Start("127.0.0.1", c.first);
    auto two = FakeStun::Start("127.0.0.1", c.second);
    ASSERT_TRUE(one && two);
    // The counter runs on across the rows, so each row compares with its own starting value.
    const int before = changes_;
    Stun({{1, netcheck::Family::kV4, {one->addr()}}, {2, netcheck::Family::kV4, {two->addr()}}});
    // An empty optional does not equal one that holds false, so the first row also waits here
    // until both regions have been compared.
    EXPECT_TRUE(Eventually([&] { return Varies() == c.varies; }));
    // The first answer gives the STUN endpoint; a mapping seen once by the
    // other region is not advertised.
    auto eps = Endpoints();
    ASSERT_EQ(eps.size(), c.forwarded ? 2u : 1u) << ::testing::PrintToString(Texts());
    EXPECT_EQ(eps[0].type, OwnEndpoint::kStun);
    // The two regions are asked in the same round and either answer may come first, so either
    // address is right.
    EXPECT_TRUE(eps[0].addr.ToString() == c.first || eps[0].addr.ToString() == c.second) << eps[0].addr.ToString();
    if (c.forwarded) {
      // Combines the address STUN saw with our local port, not with a port that a server reported.
      EXPECT_EQ(eps[1].addr.ToString(), "203.0.113.7:" + std::to_string(port));
      EXPECT_EQ(eps[1].type, OwnEndpoint::kStun4LocalPort);
    }
    EXPECT_GT(changes_, before);  // the owner hears of it and tells the control server
    // Ends this row's instance on the loop before the next Create puts a new one in its place.
    loop_.RunSync([this] { direct_.reset(); });
  }
}

// Neither server has a mapping set, so each returns the source address it saw. Finding
// direct_->Port() in both answers shows that the IPv4 and the IPv6 request left from the same
// port.
TEST_F(DirectStunTest, IPv6ServerIsAskedFromTheSameSocket) {
  Create();
  if (!direct_->DualStack()) GTEST_SKIP() << "no IPv6 socket on this host";
  auto v6 = FakeStun::Start("::1");
  if (!v6) GTEST_SKIP() << "no ::1 on this host";
  auto v4 = FakeStun::Start("127.0.0.1");
  ASSERT_TRUE(v4);
  Stun({{1, netcheck::Family::kV4, {v4->addr()}}, {1, netcheck::Family::kV6, {v6->addr()}}});
  const std::string port = std::to_string(direct_->Port());
  EXPECT_TRUE(Eventually([&] {
    return Texts() == std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port};
  })) << ::testing::PrintToString(Texts());
  for (const auto& e : Endpoints()) EXPECT_EQ(e.type, OwnEndpoint::kStun);
  EXPECT_EQ(Varies(), std::nullopt);  // one IPv4 answer says nothing about the mapping
}

// A lifetime of 600 ms stands in for the normal minutes. Port 4000 is seen once, 5000 twice, and
// the local endpoint, which does not come from STUN, stays last in the list throughout.
TEST_F(DirectStunTest, AFlappingMappingStaysAdvertisedForTheEndpointLifetime) {
  DirectPaths::Options o;
  o.endpoint_lifetime = 600ms;
  Create(o);
  auto server = FakeStun::Start("127.0.0.1", "203.0.113.7:4000");
  ASSERT_TRUE(server);
  const std::vector<netcheck::ProbeSet> plan = {{1, netcheck::Family::kV4, {server->addr()}}};
  loop_.RunSync([&] { direct_->SetLocalEndpoints({Ap("192.0.2.1:41641")}); });
  Stun(plan);
  ASSERT_TRUE(Eventually([&] { return Texts() == std::vector<std::string>{"203.0.113.7:4000", "192.0.2.1:41641"}; }));
  // Taken after the endpoint showed up, so it is no earlier than the real sighting, and 700 ms
  // later the 600 ms lifetime has surely passed.
  const auto first_seen = Clock::now();
  server->SetMapped("203.0.113.7:5000");
  Stun(plan);
  EXPECT_TRUE(Eventually([&] {
    return Texts() == std::vector<std::string>{"203.0.113.7:5000", "203.0.113.7:4000", "192.0.2.1:41641"};
  })) << ::testing::PrintToString(Texts());
  std::this_thread::sleep_until(first_seen + 700ms);
  // This round finds 5000 again and so renews it, while 4000 has run out and drops off the list.
  Stun(plan);
  EXPECT_TRUE(Eventually([&] { return Texts() == std::vector<std::string>{"203.0.113.7:5000", "192.0.2.1:41641"}; }))
      << ::testing::PrintToString(Texts());
}

// STUN answers never reach WireGuard, ours or not; WireGuard data whose
// receiver index happens to read as STUN's magic cookie still does.
TEST_F(DirectStunTest, OnlyStunResponsesAreKeptFromWireGuard) {
  std::atomic<int> delivered{0};
  DirectPaths::Options o;
  o.deliver = [&](std::span<const uint8_t>) { ++delivered; };
  Create(o);
  // Bytes 4 to 7 hold the receiver index in WireGuard data and the magic cookie in a STUN header,
  // so the cookie alone cannot tell them apart. The first byte, 4, does not begin a binding
  // response.
  std::vector<uint8_t> data(48, 0);
  data[0] = 4;  // transport data, then the receiver index
  const uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  std::copy(cookie, cookie + 4, data.begin() + 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int delivered;
  };
  const std::vector<Case> cases = {
      {"WireGuard data with a cookie-like index", data, 1},
      {"a STUN answer to nobody's request", netcheck::BindingResponseFor(netcheck::NewTxId(), "203.0.113.7", 4000), 0},
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(direct_->Port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (const auto& c : cases) {
    delivered = 0;
    ASSERT_EQ(::sendto(fd, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(c.datagram.size()));
    // That nothing was delivered cannot be polled for, so each row gives the loop a fixed time,
    // with a pass through it before and after, and then reads the count.
    loop_.RunSync([] {});  // let the loop read it
    std::this_thread::sleep_for(50ms);
    loop_.RunSync([] {});
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
  ::close(fd);
}

}  // namespace
}  // namespace kiv::mesh
