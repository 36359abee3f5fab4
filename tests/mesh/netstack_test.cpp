/*
 * Drives TCP connections between interfaces that live in one process, checking data, addresses,
 * error kinds and exact error texts. Most tests join a client and a server through a PacketSwitch:
 * what one side emits is posted to the stack's loop and fed to the interface owning the
 * destination, while test threads block in Dial, Accept or Read. The packet filter and sequence
 * number tests instead create interfaces directly and inspect what reaches their output callback.
 * All interfaces share the one Stack, so the tests keep to separate address ranges. The switch is
 * declared before listeners and connections, so these are destroyed first and the switch closes
 * the interfaces last.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "mesh/netstack/address.h"
#include "netstack_fixture.h"

namespace kiv::mesh::netstack {
namespace {

using testing::PacketSwitch;
using testing::RandomBytes;
using testing::ReceiveAll;
using testing::SendAll;
using namespace std::chrono_literals;

// The time runs from this call, so each Dial or Accept given its own Within has a budget of its
// own rather than a share of one for the whole test.
Scope Within(std::chrono::milliseconds d) { return Scope::Background().WithTimeout(d); }

// One address family's setup. server_ip has to be among server_addrs, or the switch finds no route
// for the SYN. The name becomes part of the test's name, so it must be unique and limited to
// letters, digits and underscores.
struct FamilyCase {
  const char* name;
  std::vector<std::string> client_addrs, server_addrs;
  std::string server_ip;
};

class NetstackTransferTest : public ::testing::TestWithParam<FamilyCase> {};

// A few MB each way at once over one connection, checked byte for byte: the
// windows, segment reassembly, window updates from Read and the FIN handling
// all have to be right for this to pass.
TEST_P(NetstackTransferTest, ExchangesMegabytesBothWaysByteExact) {
  const auto& c = GetParam();
  PacketSwitch sw;
  auto client = sw.Add(c.client_addrs);
  auto server = sw.Add(c.server_addrs);
  auto listener = server->Listen(7000);
  ASSERT_TRUE(listener.ok()) << listener.error().message();

  // The odd tails make the last write a short one: SendAll cuts up into 48 chunks of 64 KiB plus
  // 123 bytes, and down into 32 chunks plus 77. Different seeds keep the two streams distinct, so
  // data echoed back to its sender would not compare equal.
  const auto up = RandomBytes(3 * 1024 * 1024 + 123, 1);
  const auto down = RandomBytes(2 * 1024 * 1024 + 77, 2);

  // Accept blocks until the client dials, so the server needs its own thread. Each side also sends
  // from a further thread while it reads: if both wrote everything before reading, both windows
  // could fill and neither side would move on.
  auto served = std::async(std::launch::async, [&]() -> Result<std::vector<uint8_t>> {
    auto conn = (*listener)->Accept(Within(10s));
    if (!conn.ok()) return conn.error();
    auto sender = std::async(std::launch::async, [&] { return SendAll(**conn, down); });
    auto got = ReceiveAll(**conn);
    // Joins the sender before judging anything; if both directions failed, the send error is the
    // one reported.
    Error sent = sender.get();
    if (sent) return sent;
    return got;
  });

  // A colon in the address means IPv6, which needs brackets to set the port apart:
  // fd7a:115c:a1e0::2 becomes [fd7a:115c:a1e0::2]:7000. RemoteAddr is expected to give back the
  // same form.
  std::string target = c.server_ip.find(':') != std::string::npos ? "[" + c.server_ip + "]:7000" : c.server_ip + ":7000";
  auto conn = client->Dial(Within(10s), "tcp", target);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), target);
  auto sender = std::async(std::launch::async, [&] { return SendAll(**conn, up); });
  auto got_down = ReceiveAll(**conn);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that sending and
  // CloseWrite both succeeded.
  ASSERT_FALSE(sender.get());
  ASSERT_TRUE(got_down.ok()) << got_down.error().message();
  EXPECT_TRUE(*got_down == down) << "client received " << got_down->size() << " bytes";
  auto got_up = served.get();
  ASSERT_TRUE(got_up.ok()) << got_up.error().message();
  EXPECT_TRUE(*got_up == up) << "server received " << got_up->size() << " bytes";
}

// The ipv6 row gives both nodes an IPv4 address too, so dialling there also has to choose the
// local address of the target's family.
INSTANTIATE_TEST_SUITE_P(Families, NetstackTransferTest,
                         ::testing::Values(FamilyCase{"ipv4", {"100.64.1.1"}, {"100.64.1.2"}, "100.64.1.2"},
                                           FamilyCase{"ipv6",
                                                      {"100.64.2.1", "fd7a:115c:a1e0::1"},
                                                      {"100.64.2.2", "fd7a:115c:a1e0::2"},
                                                      "fd7a:115c:a1e0::2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several nodes share the one lwIP instance: two "cameras" listening on the
// same port must each get only their own connections, and replies must
// leave through the right interface.
TEST(NetstackTest, NodesListeningOnTheSamePortStaySeparate) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.3.1"});
  auto cam_a = sw.Add({"100.64.3.2"});
  auto cam_b = sw.Add({"100.64.3.3"});
  auto la = cam_a->Listen(8080);
  auto lb = cam_b->Listen(8080);
  ASSERT_TRUE(la.ok()) << la.error().message();
  ASSERT_TRUE(lb.ok()) << lb.error().message();
  EXPECT_EQ((*la)->Addr(), "100.64.3.2:8080");

  // The listener is captured by reference and must outlive the future. It does: fa and fb are
  // declared after la and lb, and a std::async future waits for its task when destroyed, even if
  // an ASSERT leaves the test early. The greeting is copied into the task.
  auto greet = [](TcpListener& l, std::string hello) {
    return std::async(std::launch::async, [&l, hello]() -> Error {
      auto conn = l.Accept(Within(10s));
      if (!conn.ok()) return conn.error();
      auto n = (*conn)->Write(hello.data(), hello.size());
      if (!n.ok()) return n.error();
      return (*conn)->CloseWrite();
    });
  };
  auto fa = greet(**la, "camera A");
  auto fb = greet(**lb, "camera B");
  // Both cameras are dialled on one port, B first although A listened first. If connections were
  // matched by port alone, both would land on the same listener and one greeting would be wrong.
  for (auto [addr, want] : {std::pair{"100.64.3.3:8080", "camera B"}, std::pair{"100.64.3.2:8080", "camera A"}}) {
    auto conn = client->Dial(Within(10s), "tcp", addr);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // rfind with position 0 is a prefix test; the local port after the colon is picked by the
    // stack and not known here.
    EXPECT_EQ((*conn)->LocalAddr().rfind("100.64.3.1:", 0), 0u) << (*conn)->LocalAddr();
    auto got = ReceiveAll(**conn);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::string(got->begin(), got->end()), want);
  }
  EXPECT_FALSE(fa.get());
  EXPECT_FALSE(fb.get());
}

TEST(NetstackTest, AcceptGivesConnectionsInOrderWithPeerAddresses) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.4.1"});
  auto server = sw.Add({"100.64.4.2"});
  // Port 0 asks the stack to choose a free port, which Port() then reports.
  auto listener = server->Listen(0);
  ASSERT_TRUE(listener.ok());
  uint16_t port = (*listener)->Port();
  ASSERT_NE(port, 0);
  std::string addr = "100.64.4.2:" + std::to_string(port);
  std::vector<std::unique_ptr<Conn>> dialled;
  // Nobody accepts yet, so each connection must finish its handshake and wait in the listener's
  // queue, holding its tag byte. Each Dial returns before the next begins, which fixes the order
  // the accept loop expects.
  for (int i = 0; i < 3; ++i) {
    auto conn = client->Dial(Within(10s), "tcp4", addr);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    char tag = static_cast<char>('a' + i);
    ASSERT_TRUE((*conn)->Write(&tag, 1).ok());
    dialled.push_back(std::move(*conn));
  }
  for (int i = 0; i < 3; ++i) {
    auto conn = (*listener)->Accept(Within(10s));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->RemoteAddr(), dialled[i]->LocalAddr());
    EXPECT_EQ((*conn)->LocalAddr(), addr);
    char tag = 0;
    ASSERT_FALSE(ReadFull(**conn, &tag, 1));
    EXPECT_EQ(tag, 'a' + i);
  }
}

TEST(NetstackTest, DialToPortWithoutListenerIsRefused) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.5.1"});
  auto server = sw.Add({"100.64.5.2"});
  // The server's interface exists but nothing listens on port 9, so the SYN is delivered and
  // answered with a reset. Dial therefore fails at once instead of running to its deadline.
  auto conn = client->Dial(Within(10s), "tcp", "100.64.5.2:9");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(std::errc::connection_refused)) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "dial tcp 100.64.5.2:9: connection refused");
}

TEST(NetstackTest, DialGivesUpAtTheScopeDeadlineWhenNobodyAnswers) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.6.1"});
  // The switch counts a packet in forwarded before it looks at drop, so the count below still
  // shows that SYNs left the client.
  sw.drop = true;
  auto conn = client->Dial(Within(300ms), "tcp", "100.64.6.9:8080");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(TimeoutError())) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "dial tcp 100.64.6.9:8080: i/o timeout");
  EXPECT_GT(sw.forwarded.load(), 0);  // a SYN did go out

  // This scope has no deadline, so the cancellation has to wake the blocked Dial. The thread is
  // joined before the assertions because one that returned early would destroy a joinable
  // std::thread and end the process.
  auto cancelled = Scope::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  auto conn2 = client->Dial(cancelled, "tcp", "100.64.6.9:8080");
  canceller.join();
  ASSERT_FALSE(conn2.ok());
  EXPECT_TRUE(conn2.error().Is(Scope::Canceled())) << conn2.error().message();
}

TEST(NetstackTest, DialRejectsBadAddresses) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.7.1"});
  // The texts show how far Dial got: a malformed address or unknown network gives "dial tcp: ...",
  // while a parsed address moves in front of the colon. The last row parses well but fails because
  // this client has only an IPv4 address. Host names are not looked up.
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"tcp", "100.64.7.2", "dial tcp: address 100.64.7.2: missing port in address"},
      {"tcp", "camera.local:80", "dial tcp: address camera.local:80: invalid IP address \"camera.local\""},
      {"tcp", "100.64.7.2:70000", "dial tcp: address 100.64.7.2:70000: invalid port"},
      {"udp", "100.64.7.2:80", "dial tcp: unknown network \"udp\""},
      {"tcp4", "[fd7a::1]:80", "dial tcp: address [fd7a::1]:80: wrong address family for tcp4"},
      {"tcp", "[fd7a::1]:80", "dial tcp [fd7a::1]:80: no local IPv6 address: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto conn = client->Dial(Within(1s), c.network, c.address);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

// The peer half-closes; we still read what it sent and can answer.
TEST(NetstackTest, HalfCloseKeepsTheOtherDirectionOpen) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.8.1"});
  auto server = sw.Add({"100.64.8.2"});
  auto listener = server->Listen(80);
  ASSERT_TRUE(listener.ok());
  auto conn = client->Dial(Within(10s), "tcp", "100.64.8.2:80");
  ASSERT_TRUE(conn.ok());
  auto peer = (*listener)->Accept(Within(10s));
  ASSERT_TRUE(peer.ok());

  ASSERT_TRUE((*conn)->Write("question", 8).ok());
  ASSERT_FALSE((*conn)->CloseWrite());
  // Only our sending side is closed: writing now fails locally with broken pipe, while reading the
  // answer below must still work.
  EXPECT_TRUE((*conn)->Write("x", 1).error().Is(std::errc::broken_pipe));
  auto q = ReceiveAll(**peer);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(std::string(q->begin(), q->end()), "question");
  ASSERT_TRUE((*peer)->Write("answer", 6).ok());
  ASSERT_FALSE((*peer)->CloseWrite());
  auto a = ReceiveAll(**conn);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(std::string(a->begin(), a->end()), "answer");
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close().Is(ClosedError()));
}

TEST(NetstackTest, ResetByPeerReachesReader) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.9.1"});
  auto server = sw.Add({"100.64.9.2"});
  auto listener = server->Listen(80);
  auto conn = client->Dial(Within(10s), "tcp", "100.64.9.2:80");
  ASSERT_TRUE(conn.ok());
  auto peer = (*listener)->Accept(Within(10s));
  ASSERT_TRUE(peer.ok());
  // Closing with unread data resets the connection, as a kernel socket does.
  ASSERT_TRUE((*conn)->Write("unread", 6).ok());
  // Gives the bytes time to reach the peer's receive queue. If Close ran first there would be
  // nothing unread, and the reader could see an ordinary end of stream instead of a reset.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE((*peer)->Close());
  char buf[8];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(std::errc::connection_reset)) << n.error().message();
}

TEST(NetstackTest, ClosingTheInterfaceFailsItsConnectionsAndListeners) {
  PacketSwitch sw;
  auto client = sw.Add({"100.64.10.1"});
  auto server = sw.Add({"100.64.10.2"});
  auto listener = server->Listen(80);
  // The connection is left unaccepted on purpose, so closing the server has to deal with one still
  // waiting in the listener's queue.
  auto conn = client->Dial(Within(10s), "tcp", "100.64.10.2:80");
  ASSERT_TRUE(conn.ok());
  server->Close();
  auto acc = (*listener)->Accept(Within(10s));
  ASSERT_FALSE(acc.ok());  // the queued connection was reset with the listener
  client->Close();
  char buf[4];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(std::errc::network_down)) << n.error().message();
  auto again = client->Dial(Within(1s), "tcp", "100.64.10.2:80");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(std::errc::network_down));
}

// Hand-built IPv4 packets from the peer. An unknown protocol addressed to us
// draws lwIP's ICMP "protocol unreachable", so silence in the other rows
// really comes from the filters: Tailscale's protocol 99, and packets for an
// address that is not this node's (another node sharing the stack).
TEST(NetstackTest, DropsTsmpAndForeignPacketsQuietly) {
  std::atomic<int> out{0};
  InterfaceOptions opts;
  opts.addresses = {"100.64.11.1"};
  // Both interfaces are created with this callback, so an answer from either one is counted.
  opts.output = [&](std::span<const uint8_t>) { out++; };
  auto iface = Interface::Create(opts);
  ASSERT_TRUE(iface.ok());
  opts.addresses = {"100.64.11.5"};  // another node's; its answers would count too
  auto other = Interface::Create(opts);
  ASSERT_TRUE(other.ok());
  // Builds a 20-byte IPv4 header (0x45: version 4, five 32-bit words) and 4 payload bytes, 24 in
  // total, from 100.64.11.2.
  auto packet = [](uint8_t proto, uint8_t dst_last) {
    std::vector<uint8_t> p = {0x45, 0, 0, 24, 0, 1, 0, 0, 64, proto, 0, 0, 100, 64, 11, 2, 100, 64, 11, dst_last,
                              'p', 0, 0, 0};
    uint32_t sum = 0;
    // The checksum bytes are still zero while summing. For protocol 99 to .1 the 16-bit words add
    // up to 0x163FF; folding the carry gives 0x6400, and its complement 0x9BFF is stored as 0x9B,
    // 0xFF. A wrong checksum would get the packet dropped for that reason and make the silent rows
    // prove nothing.
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    return p;
  };
  struct Case {
    uint8_t proto, dst_last;
    int answers;
  } cases[] = {{99, 1, 0}, {200, 5, 0}, {200, 1, 1}};
  auto& loop = Stack::Get().loop();
  for (const auto& c : cases) {
    out = 0;
    // Input runs on the loop thread, and RunSync returns only once it has finished, so an answer
    // sent from within Input is already in out when it is compared.
    loop.RunSync([&] { (*iface)->Input(packet(c.proto, c.dst_last)); });
    EXPECT_EQ(out.load(), c.answers) << "protocol " << int(c.proto) << " to 100.64.11." << int(c.dst_last);
  }
  (*iface)->Close();
  (*other)->Close();
}

// lwIP's own choice would be 6510 plus a tick count: nearly the same number
// on every start. Ours hashes the 4-tuple with a secret (RFC 6528).
TEST(NetstackTest, InitialSequenceNumbersAreUnpredictable) {
  std::mutex mu;
  std::vector<uint32_t> isns;  // guarded by mu
  InterfaceOptions opts;
  opts.addresses = {"100.64.12.1"};
  opts.output = [&](std::span<const uint8_t> p) {
    // The offsets assume a 20-byte IP header: TCP flags are then at byte 33 and the sequence
    // number at bytes 24 to 27.
    if (p.size() < 40 || p[9] != 6 || (p[33] & 0x02) == 0) return;  // SYNs only
    std::lock_guard lock(mu);
    isns.push_back(uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27]);
  };
  auto iface = Interface::Create(opts);
  ASSERT_TRUE(iface.ok());
  // Output leads nowhere, so each Dial times out. 30 ms is short enough that no SYN is
  // retransmitted, which is why exactly three numbers are expected.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*iface)->Dial(Within(30ms), "tcp", "100.64.12.2:80").ok());
  (*iface)->Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(isns.size(), 3u);
  for (size_t i = 1; i < isns.size(); ++i) {
    // Unsigned subtraction wraps, so the two bounds reject small steps either way: 1000 then 500
    // gives 4294966796, above the upper bound of 4293967295. Evenly spread numbers would fall this
    // close by chance about once in 2000 pairs.
    uint32_t gap = isns[i] - isns[i - 1];
    EXPECT_TRUE(gap > 1000000 && gap < 0xFFFFFFFFu - 1000000) << isns[i - 1] << " then " << isns[i];
  }
}

TEST(NetstackTest, RejectsBadInterfaceConfigurations) {
  struct Case {
    std::vector<std::string> addrs;
    const char* want;
  } cases[] = {
      {{}, "network interface: no address"},
      {{"100.64.0.1", "100.64.0.2"}, "network interface: more than one IPv4 address"},
      {{"not-an-ip"}, "network interface: invalid IP address \"not-an-ip\""},
  };
  for (const auto& c : cases) {
    // Only the addresses are set, so each row has to be turned down for them. One IPv4 address
    // beside an IPv6 one is accepted, as the transfer test relies on; two IPv4 addresses are not.
    InterfaceOptions opts;
    opts.addresses = c.addrs;
    auto iface = Interface::Create(opts);
    ASSERT_FALSE(iface.ok());
    EXPECT_EQ(iface.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kiv::mesh::netstack
