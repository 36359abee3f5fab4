/*
 * Runs listeners, dialers and connections against each other over real loopback sockets, checking
 * both the data and the exact errors. Tests of an open connection get both ends from Connect();
 * tests of dialling and accepting build their own listener, or a FullListener when a connect has
 * to hang. To interrupt a blocked call, a helper thread sleeps briefly and then changes a
 * deadline, closes or cancels, and it is joined before the result is checked.
 */
#include "common/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Both ends of one connection with the listener that accepted it. The client is held as a plain
// Conn because that is how the dialer hands it out.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<TcpConn> server;
};

// Port 0 lets the kernel pick a free port, and Addr() then reports the real one to dial. One
// thread is enough: the kernel completes the handshake from the listen queue, so the dial returns
// before Accept is called. The checks are EXPECT because ASSERT can only be used in functions
// returning void.
Pair Connect(std::string_view listen_addr = "127.0.0.1:0") {
  Pair p;
  auto l = TcpListener::Listen(listen_addr);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(l).value();
  TcpDialer d;
  std::string target = p.listener->Addr();
  auto c = d.DialContext(Scope::Background().WithTimeout(5s), "tcp", target);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(c).value();
  auto s = p.listener->Accept(Scope::Background().WithTimeout(5s));
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(s).value();
  return p;
}

TEST(Tcp, BytesFlowBothWaysAndCloseWriteGivesEof) {
  Pair p = Connect();
  ASSERT_TRUE(p.client->Write("hello", 5).ok());
  char buf[16];
  // ReadFull returns an error, so a false value means that all 5 bytes arrived.
  ASSERT_FALSE(ReadFull(*p.server, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(p.server->Write("ok", 2).ok());
  ASSERT_FALSE(ReadFull(*p.client, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "ok");

  // Only the client's sending direction is shut. The server's next Read reports the end of the
  // stream as an Eof error, not as a successful read of zero bytes.
  ASSERT_FALSE(p.client->CloseWrite());
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Eof()));
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
}

TEST(Tcp, ReadDeadlinePassesAsTimeout) {
  Pair p = Connect();
  p.client->SetReadDeadline(Clock::now() + 50ms);
  char buf[4];
  auto r = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(TimeoutError())) << r.error().message();
  // Cleared, the connection works again.
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.server->Write("x", 1).ok());
  EXPECT_TRUE(p.client->Read(buf, 1).ok());
}

TEST(Tcp, DeadlineSetWhileAReadWaitsCutsItShort) {
  Pair p = Connect();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    // This deadline is already due when set, so the Read that began with no deadline has to notice
    // the change while it waits. The 50 ms pause gives the main thread time to block first.
    p.client->SetReadDeadline(Clock::now());
  });
  char buf[4];
  auto r = p.client->Read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(TimeoutError()));
}

TEST(Tcp, CloseFromAnotherThreadWakesABlockedRead) {
  Pair p = Connect();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    // The first Close succeeds and gives no error; a second one, like any later Write, gives
    // ClosedError.
    EXPECT_FALSE(p.client->Close());
  });
  char buf[4];
  auto r = p.client->Read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ClosedError())) << r.error().message();
  EXPECT_TRUE(p.client->Close().Is(ClosedError()));
  EXPECT_TRUE(p.client->Write("x", 1).error().Is(ClosedError()));
  // The peer sees the end of the stream.
  auto peer = p.server->Read(buf, sizeof buf);
  EXPECT_TRUE(peer.error().Is(Eof()));
}

TEST(Tcp, WriteToAPeerThatNeverReadsMissesItsDeadline) {
  Pair p = Connect();
  p.client->SetWriteDeadline(Clock::now() + 200ms);
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers are expected to hold. With
  // nobody reading, Write fills them and then has to wait until its 200 ms deadline passes.
  std::string big(64 << 20, 'x');
  auto w = p.client->Write(big.data(), big.size());
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(TimeoutError())) << w.error().message();
}

TEST(Tcp, DialErrors) {
  TcpDialer d;
  // A port that was just free is refused.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  // Destroys the listener inside the result, which frees its port while addr still names it.
  l->reset();
  auto refused = d.DialContext(Scope::Background().WithTimeout(5s), "tcp", addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused));

  Scope cancelled = Scope::Background().WithCancel();
  cancelled.Cancel();
  // The scope has ended before the dial starts, so its own error must come back and not a refusal
  // from the port.
  auto c = d.DialContext(cancelled, "tcp", "127.0.0.1:1");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(Scope::Canceled())) << c.error().message();

  auto noport = d.DialContext(Scope::Background(), "tcp", "127.0.0.1");
  ASSERT_FALSE(noport.ok());
  EXPECT_EQ(noport.error().message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// A loopback listener that never accepts, with its queue filled, so that a
// further connect hangs until the client gives up.
class FullListener {
 public:
  // Port 0 in the zeroed address asks for any free port, and getsockname then fills in the chosen
  // one. If a step fails, port_ stays 0, which the user of this class has to check before
  // dialling.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      return;
    }
    port_ = ntohs(sin.sin_port);
    // The queue of a listener with backlog 0 holds one connection; the rest
    // of the fillers only make sure of it.
    for (int i = 0; i < 3; ++i) {
      // Nothing accepts, so a connect that finds the queue full would hang; the 100 ms limit ends
      // it without a descriptor. Those that succeed are kept open, since they are what occupies
      // the queue.
      auto fd = DialTcp(Scope::Background(), "127.0.0.1", port_, {.connect_timeout = 100ms});
      if (fd.ok()) fillers_.push_back(*fd);
    }
  }
  ~FullListener() {
    // DialTcp hands out raw descriptors, so they are closed here by hand.
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(Tcp, DialTcpGivesAConnectedNonBlockingSocket) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Unlike the dialer, DialTcp returns a bare descriptor that the caller must close or wrap.
  auto fd = DialTcp(Scope::Background().WithTimeout(5s), "127.0.0.1", static_cast<uint16_t>((*l)->Port()));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  TcpConn conn(*fd);  // owns and closes it
  auto peer = (*l)->Accept(Scope::Background().WithTimeout(5s));
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(conn.RemoteAddr(), (*peer)->LocalAddr());
  // The two flags live in different places: O_NONBLOCK is a file status flag read with F_GETFL,
  // FD_CLOEXEC a descriptor flag read with F_GETFD.
  EXPECT_NE(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

// DialTcp and the Dialer word the same failures their own way; both keep
// the system error and the scope's error reachable.
TEST(Tcp, DialFailuresFromBothEntryPoints) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const uint16_t closed = static_cast<uint16_t>((*l)->Port());
  l->reset();
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed);
  FullListener full;
  // Zero means that the full listener could not be set up, and the hanging dials below would then
  // have no target.
  ASSERT_NE(full.port(), 0);
  const std::string full_at = "127.0.0.1:" + std::to_string(full.port());

  auto refused = DialTcp(Scope::Background().WithTimeout(5s), "127.0.0.1", closed);
  ASSERT_FALSE(refused.ok());
  // DialTcp leaves out the network name and the "connect:" step that DialContext puts in its
  // message for the same refusal.
  EXPECT_EQ(refused.error().message(), "dial " + closed_at + ": connection refused");
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused));

  // The family rules out the only address: the lookup fails, nothing is dialled.
  auto family = DialTcp(Scope::Background(), "::1", 80, {.family = IpFamily::kV4, .connect_timeout = std::nullopt});
  ASSERT_FALSE(family.ok());
  // rfind with position 0 tests for a prefix. The rest is the reason for the failed lookup, which
  // is left open here.
  EXPECT_EQ(family.error().message().rfind("lookup ::1: ", 0), 0u) << family.error().message();
  auto family4 = TcpDialer().DialContext(Scope::Background(), "tcp4", "[::1]:80");
  ASSERT_FALSE(family4.ok());
  EXPECT_EQ(family4.error().message().rfind("dial tcp4 [::1]:80: lookup ::1: ", 0), 0u) << family4.error().message();
  auto family6 = TcpDialer().DialContext(Scope::Background(), "tcp6", closed_at);
  ASSERT_FALSE(family6.ok());
  EXPECT_EQ(family6.error().message().rfind("dial tcp6 " + closed_at + ": lookup 127.0.0.1: ", 0), 0u)
      << family6.error().message();

  // A connect that hangs ends with connect_timeout, or with the scope.
  auto timed = DialTcp(Scope::Background(), "127.0.0.1", full.port(), {.connect_timeout = 50ms});
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "dial " + full_at + ": context deadline exceeded");
  EXPECT_TRUE(timed.error().Is(Scope::DeadlineExceeded()));

  // The same hang as above but ended by the scope's deadline. The dialer words it as "i/o
  // timeout", yet Is() still finds DeadlineExceeded underneath.
  auto deadline = TcpDialer().DialContext(Scope::Background().WithTimeout(50ms), "tcp", full_at);
  ASSERT_FALSE(deadline.ok());
  EXPECT_EQ(deadline.error().message(), "dial tcp " + full_at + ": i/o timeout");
  EXPECT_TRUE(deadline.error().Is(Scope::DeadlineExceeded()));

  Scope cancel = Scope::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  // With a limit of 30 s, the cancel after about 50 ms is what ends this connect, so the error
  // must be Canceled and not DeadlineExceeded.
  auto cancelled = DialTcp(cancel, "127.0.0.1", full.port(), {.connect_timeout = 30s});
  t.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "dial " + full_at + ": context canceled");
  EXPECT_TRUE(cancelled.error().Is(Scope::Canceled()));
}

TEST(Tcp, IPv6LoopbackWithBrackets) {
  auto l = TcpListener::Listen("[::1]:0");
  // A machine without IPv6 loopback skips the test, since the listener cannot be opened there.
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  std::string addr = (*l)->Addr();
  EXPECT_EQ(addr.rfind("[::1]:", 0), 0u) << addr;
  TcpDialer d;
  auto c = d.DialContext(Scope::Background().WithTimeout(5s), "tcp", addr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE((*l)->Accept(Scope::Background().WithTimeout(5s)).ok());
}

TEST(Tcp, AcceptEndsWithItsScopeOrClose) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Nobody dials, so the scope's 30 ms are what ends this Accept. The listener stays usable for
  // the second one.
  auto timed = (*l)->Accept(Scope::Background().WithTimeout(30ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(Scope::DeadlineExceeded()));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (*l)->Close();
  });
  // Background() never ends, which leaves the Close from the other thread as the only way out.
  auto closed = (*l)->Accept(Scope::Background());
  t.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ClosedError()));
}

// A row with err set expects that exact message and leaves host and port null. "::1:80" is
// rejected because without brackets it is unclear where the host stops, while ":9090" is valid and
// gives an empty host.
TEST(Tcp, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"100.64.0.2:8080", "100.64.0.2", "8080", nullptr},
      {"[fd7a:115c::1]:80", "fd7a:115c::1", "80", nullptr},
      {":9090", "", "9090", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  // Joining is the reverse of splitting: an IPv6 host gets its brackets back, an IPv4 host gets
  // none.
  EXPECT_EQ(JoinHostPort("::1", 5), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 5), "10.0.0.1:5");
}

}  // namespace
}  // namespace kiv
