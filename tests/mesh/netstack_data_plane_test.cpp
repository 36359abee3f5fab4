// Two data planes in one process, WireGuard over UDP on 127.0.0.1 between
// them: the whole path from a Conn through lwIP, the device and the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/queue.h"
#include "mesh/crypto/x25519.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/stack.h"
#include "netstack_fixture.h"

namespace kiv::mesh {
namespace {

using netstack::testing::RandomBytes;
using netstack::testing::ReceiveAll;
using netstack::testing::SendAll;
using namespace std::chrono_literals;

Scope Within(std::chrono::milliseconds d) { return Scope::Background().WithTimeout(d); }

// Starts a plane with its own UDP socket on loopback. Port 0 lets the system choose a free port,
// which callers learn from udp_endpoint().
std::unique_ptr<DataPlane> StartPlane(const crypto::PrivateKey& key, std::vector<std::string> addrs) {
  DataPlaneOptions opts;
  opts.private_key = key;
  opts.addresses = std::move(addrs);
  opts.udp_listen = "127.0.0.1:0";
  auto dp = DataPlane::Start(std::move(opts));
  EXPECT_TRUE(dp.ok()) << dp.error().message();
  return std::move(*dp);
}

// Two planes that know each other's keys and tunnel addresses, but only a_ is told where its peer
// is. The tests therefore dial from a_, whose handshake gives b_ an endpoint to answer to.
class DataPlanePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ka = crypto::X25519::GeneratePrivate();
    auto kb = crypto::X25519::GeneratePrivate();
    a_ = StartPlane(ka, {"100.66.0.1", "fd7a:115c:a1e0:66::1"});
    b_ = StartPlane(kb, {"100.66.0.2", "fd7a:115c:a1e0:66::2"});
    // The /32 and /128 prefixes tie one IPv4 and one IPv6 address to the peer's key, matching the
    // addresses b_ was started with.
    ASSERT_FALSE(a_->AddPeer(b_->public_key(), {"100.66.0.2/32", "fd7a:115c:a1e0:66::2/128"}, b_->udp_endpoint()));
    // b learns a's endpoint from a's handshake, as a camera does.
    ASSERT_FALSE(b_->AddPeer(a_->public_key(), {"100.66.0.1/32", "fd7a:115c:a1e0:66::1/128"}, ""));
  }
  std::unique_ptr<DataPlane> a_, b_;
};

TEST_F(DataPlanePairTest, HandshakeAndMegabytesBothWaysByteExact) {
  auto listener = b_->Listen(8080);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The two lengths differ and neither is a round number, so mixed-up directions or a lost last
  // piece would show.
  const auto up = RandomBytes(4 * 1024 * 1024 + 5, 11);
  const auto down = RandomBytes(3 * 1024 * 1024 + 9, 12);
  // Accepts on its own thread while this one dials, then sends and receives at once, so both
  // directions load the tunnel together.
  auto served = std::async(std::launch::async, [&]() -> Result<std::vector<uint8_t>> {
    auto conn = (*listener)->Accept(Within(20s));
    if (!conn.ok()) return conn.error();
    auto sender = std::async(std::launch::async, [&] { return SendAll(**conn, down); });
    auto got = ReceiveAll(**conn);
    // Waits for the sender before returning, since it uses conn and down by reference.
    if (Error e = sender.get()) return e;
    return got;
  });
  auto conn = a_->Dial(Within(20s), "tcp", "100.66.0.2:8080");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto sender = std::async(std::launch::async, [&] { return SendAll(**conn, up); });
  auto got = ReceiveAll(**conn);
  ASSERT_FALSE(sender.get());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than megabytes of
  // data.
  EXPECT_TRUE(*got == down) << "received " << got->size() << " of " << down.size();
  auto got_up = served.get();
  ASSERT_TRUE(got_up.ok()) << got_up.error().message();
  EXPECT_TRUE(*got_up == up) << "received " << got_up->size() << " of " << up.size();

  auto stats = a_->GetPeerStats(b_->public_key());
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->handshake_done);
  // Strictly greater than the 3145737 bytes of down, because the count includes the packet headers
  // that came with them.
  EXPECT_GT(stats->rx_bytes, down.size());
  // b learned where a is from the authenticated handshake.
  auto bstats = b_->GetPeerStats(a_->public_key());
  ASSERT_TRUE(bstats.has_value());
  EXPECT_EQ(bstats->endpoint, a_->udp_endpoint());
}

TEST_F(DataPlanePairTest, DialsOverIpv6TunnelAddresses) {
  // Port 0 asks for a free port, and Port() tells which one was given.
  auto listener = b_->Listen(0);
  ASSERT_TRUE(listener.ok());
  // The brackets keep the colons of the IPv6 address apart from the one before the port.
  std::string addr = "[fd7a:115c:a1e0:66::2]:" + std::to_string((*listener)->Port());
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(Within(20s)); });
  auto conn = a_->Dial(Within(20s), "tcp6", addr);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto peer = accepted.get();
  ASSERT_TRUE(peer.ok());
  // The tunnel carries addresses unchanged: the peer sees exactly the address and port that the
  // dialling side uses.
  EXPECT_EQ((*peer)->RemoteAddr(), (*conn)->LocalAddr());
  ASSERT_TRUE((*peer)->Write("v6", 2).ok());
  char buf[2];
  ASSERT_FALSE(ReadFull(**conn, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "v6");
}

TEST_F(DataPlanePairTest, CloseWakesBlockedRead) {
  auto listener = b_->Listen(8081);
  // Nothing calls Accept in this test; the dial still has to succeed once the listener's side
  // completes the handshake.
  auto conn = a_->Dial(Within(20s), "tcp", "100.66.0.2:8081");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return (*conn)->Read(buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE((*conn)->Close());
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ClosedError())) << r.error().message();
}

// The peer's UDP endpoint is a socket nobody reads: the handshake never
// completes and the dial ends at the scope's deadline.
TEST(DataPlaneTest, DialDeadlineHonouredWhenNobodyAnswers) {
  auto a = StartPlane(crypto::X25519::GeneratePrivate(), {"100.66.1.1"});
  // Stays open for the whole test, so datagrams sent to its port are queued by the system instead
  // of being refused.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // bind was given port 0, so the port actually chosen has to be read back for the peer's
  // endpoint.
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  // A valid public key whose private half is thrown away, so nothing can answer a handshake meant
  // for it.
  auto peer = crypto::X25519::PublicFromPrivate(crypto::X25519::GeneratePrivate());
  ASSERT_FALSE(a->AddPeer(peer, {"100.66.1.2/32"}, "udp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port))));
  auto start = Clock::now();
  auto conn = a->Dial(Within(700ms), "tcp", "100.66.1.2:8080");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(TimeoutError())) << conn.error().message();
  // The lower bound catches a dial that gives up early. start is taken before the scope is made,
  // so the full 700 ms must have passed.
  EXPECT_GE(Clock::now() - start, 700ms);
  // A handshake initiation did go out to the silent socket.
  uint8_t buf[256];
  // MSG_DONTWAIT makes recv return -1 when nothing arrived, which fails the check below instead of
  // hanging.
  ssize_t n = recv(silent, buf, sizeof buf, MSG_DONTWAIT);
  // 148 bytes is the size of a WireGuard handshake initiation. The buffer is larger, so a longer
  // datagram would not be cut down to match.
  EXPECT_EQ(n, 148);
  close(silent);
}

TEST(DataPlaneTest, StartRejectsBadSettings) {
  DataPlaneOptions opts;
  opts.private_key = crypto::X25519::GeneratePrivate();
  opts.addresses = {"100.66.2.1"};
  opts.udp_listen = "nowhere:1";
  auto dp = DataPlane::Start(opts);
  ASSERT_FALSE(dp.ok());
  EXPECT_EQ(dp.error().message(), "data plane: udp: invalid listen address \"nowhere:1\"");
  // The same options with only the listen address replaced must start, so that address was the
  // sole reason for the failure above.
  opts.udp_listen = "127.0.0.1:0";
  auto ok = DataPlane::Start(opts);
  ASSERT_TRUE(ok.ok());
  // 300 is too large for an IPv4 octet.
  EXPECT_TRUE((*ok)->AddPeer(crypto::PublicKey(), {"100.66.2.300/32"}, "").message().find("invalid allowed IP") !=
              std::string::npos);
}


// A transport of the owner's (DERP's stand-in): datagrams cross on a thread of
// its own and come back in through PostDatagram, as a relay's reader would.
class ThreadHopTransport : public wireguard::Transport {
 public:
  ThreadHopTransport() : worker_([this] { Run(); }) {}
  ~ThreadHopTransport() override { Stop(); }
  // Before the data planes go: the worker must not post into a dead one.
  void Stop() {
    // Closing the queue ends the Take loop in Run, and join waits for a post in progress. The
    // joinable check allows the destructor to call Stop again after the test did.
    queue_.Close();
    if (worker_.joinable()) worker_.join();
  }
  // Must run before the first datagram is queued: to_ starts out null, and from_ is a plain string
  // that the worker reads without a lock. from_endpoint is the sender's address as the receiving
  // plane sees it.
  void Connect(DataPlane* to, std::string from_endpoint) {
    to_ = to;
    from_ = std::move(from_endpoint);
  }
  void Send(const crypto::PublicKey&, const std::string& endpoint, std::span<const uint8_t> datagram) override {
    if (endpoint != "relay:1") return;
    // Copies the datagram, because the span is only a view of the caller's memory and the worker
    // reads it later. The result of TryPut is ignored, so a datagram that is refused is simply
    // lost, as on a real network.
    queue_.TryPut(std::vector<uint8_t>(datagram.begin(), datagram.end()));
  }

 private:
  void Run() {
    while (auto d = queue_.Take()) to_.load()->PostDatagram(std::move(*d), from_);
  }
  std::atomic<DataPlane*> to_{nullptr};
  std::string from_;
  BoundedQueue<std::vector<uint8_t>> queue_{4096};
  // Declared last so that the queue and the pointer exist before the thread starts using them.
  std::thread worker_;
};

TEST(DataPlaneTest, ExternalTransportDeliversFromAnotherThread) {
  // Declared before the planes, which hold raw pointers to them, and so destroyed after them.
  ThreadHopTransport ta, tb;
  auto ka = crypto::X25519::GeneratePrivate(), kb = crypto::X25519::GeneratePrivate();
  auto start = [](const crypto::PrivateKey& k, const char* ip, wireguard::Transport* t) {
    DataPlaneOptions opts;
    opts.private_key = k;
    opts.addresses = {ip};
    // No UDP socket is wanted here: the transport carries all the traffic, and udp_endpoint() is
    // expected to be empty.
    opts.udp_listen.clear();
    opts.transport = t;
    auto dp = DataPlane::Start(opts);
    EXPECT_TRUE(dp.ok());
    return std::move(*dp);
  };
  auto a = start(ka, "100.66.3.1", &ta);
  auto b = start(kb, "100.66.3.2", &tb);
  EXPECT_EQ(a->udp_endpoint(), "");
  // ta carries what a sends to b, and tb the reverse. Both are connected before AddPeer gives the
  // planes someone to send to.
  ta.Connect(b.get(), "relay:1");
  tb.Connect(a.get(), "relay:1");
  ASSERT_FALSE(a->AddPeer(b->public_key(), {"100.66.3.2/32"}, "relay:1"));
  ASSERT_FALSE(b->AddPeer(a->public_key(), {"100.66.3.1/32"}, "relay:1"));
  auto listener = b->Listen(80);
  ASSERT_TRUE(listener.ok());
  const auto data = RandomBytes(512 * 1024, 21);
  auto served = std::async(std::launch::async, [&]() -> Result<std::vector<uint8_t>> {
    auto conn = (*listener)->Accept(Within(20s));
    if (!conn.ok()) return conn.error();
    return ReceiveAll(**conn);
  });
  auto conn = a->Dial(Within(20s), "tcp", "100.66.3.2:80");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_FALSE(SendAll(**conn, data));
  auto got = served.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == data);
  // Datagrams that arrive after Close are dropped, not delivered to a dead device.
  (*conn)->Close();
  b->Close();
  // As long as a handshake initiation, but filled with ones.
  b->PostDatagram(std::vector<uint8_t>(148, 1), "relay:1");
  // Returns once the loop has run the empty task, which gives the datagram posted just before its
  // turn while b still exists.
  netstack::Stack::Get().loop().RunSync([] {});
  a->Close();
  // Both planes are closed but not yet destroyed, so a worker still posting until its Stop reaches
  // a live object.
  ta.Stop();
  tb.Stop();
}

}  // namespace
}  // namespace kiv::mesh
