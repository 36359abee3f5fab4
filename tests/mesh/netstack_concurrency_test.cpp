// Calls from other threads that must wake or end blocked calls on netstack
// connections and listeners.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "netstack_fixture.h"

namespace kiv::mesh::netstack {
namespace {

using testing::PacketSwitch;
using testing::RandomBytes;
using namespace std::chrono_literals;

// Bounds a Dial or Accept, so a handshake that never completes fails the test instead of hanging
// it.
Scope Within(std::chrono::milliseconds d) { return Scope::Background().WithTimeout(d); }

// Two interfaces on one switch with an established connection between them. Members are destroyed
// in reverse order: the connections go first, then the listener and the interface references, and
// the switch last.
struct Pair {
  PacketSwitch sw;
  std::shared_ptr<Interface> a, b;
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<Conn> client, server;

  explicit Pair(int net) {
    std::string pa = "100.65." + std::to_string(net) + ".1", pb = "100.65." + std::to_string(net) + ".2";
    a = sw.Add({pa});
    b = sw.Add({pb});
    auto l = b->Listen(5000);
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    // Dial finishes before Accept is called on this same thread, so the setup relies on the
    // listener completing the handshake without a waiting Accept.
    auto c = a->Dial(Within(10s), "tcp", pb + ":5000");
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
    auto s = listener->Accept(Within(10s));
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
  }
};

// Fills the peer's receive window and our send buffer so the next Write blocks.
Result<size_t> WriteUntilStuck(Conn& conn) {
  const auto block = RandomBytes(256 * 1024, 3);
  size_t total = 0;
  for (;;) {
    auto n = conn.Write(block.data(), block.size());
    // The expected way out: the error that ended the blocked Write. The function returns nothing
    // but errors, so callers check which one they got.
    if (!n.ok()) return n.error();
    total += *n;
    // Ends the loop if the peer keeps taking data. With full writes of 256 KiB the limit is passed
    // on block 257.
    if (total > 64u * 1024 * 1024) return Error::New("writes never blocked");
  }
}

TEST(NetstackConcurrencyTest, CloseWakesBlockedRead) {
  Pair p(1);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.client->Read(buf, sizeof buf);
  });
  // A timeout here means Read is still waiting after 100 ms, so the Close below has a blocked call
  // to wake.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  // Close returns an Error that converts to true on failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(p.client->Close());
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ClosedError())) << r.error().message();
  // The peer sees a clean end of stream.
  char c;
  auto n = p.server->Read(&c, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(Eof())) << n.error().message();
}

TEST(NetstackConcurrencyTest, CloseWakesBlockedWrite) {
  Pair p(2);
  auto writer = std::async(std::launch::async, [&] { return WriteUntilStuck(*p.client); });
  // Longer than in the read test, because the writer must first fill the buffers before it blocks.
  // The server never reads.
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  ASSERT_FALSE(p.client->Close());
  auto r = writer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ClosedError())) << r.error().message();
}

TEST(NetstackConcurrencyTest, DeadlinesEndBlockedCallsAndCanBeLifted) {
  Pair p(3);
  // A deadline set while Read is already waiting applies to it.
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.client->Read(buf, sizeof buf);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  // Also shows that a timeout does not end the connection: the same client reads "ok" further
  // down.
  p.client->SetReadDeadline(Clock::now() + 50ms);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(TimeoutError())) << r.error().message();

  // nullopt removes the deadline, which has passed by now and would otherwise still apply to the
  // next read.
  p.client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.server->Write("ok", 2).ok());
  char buf[2];
  ASSERT_FALSE(ReadFull(*p.client, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "ok");

  // The deadline is a fixed point in time, not a limit per call, so it covers all the writes of
  // WriteUntilStuck together.
  p.server->SetWriteDeadline(Clock::now() + 300ms);
  auto w = WriteUntilStuck(*p.server);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(TimeoutError())) << w.error().message();
}

TEST(NetstackConcurrencyTest, ListenerCloseWakesAccept) {
  PacketSwitch sw;
  auto iface = sw.Add({"100.65.4.1"});
  auto l = iface->Listen(80);
  ASSERT_TRUE(l.ok());
  // The background scope sets no time limit, so closing the listener is what has to end this
  // Accept.
  auto acceptor = std::async(std::launch::async, [&] { return (*l)->Accept(Scope::Background()); });
  EXPECT_EQ(acceptor.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE((*l)->Close());
  auto r = acceptor.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ClosedError())) << r.error().message();
  // The port is free again.
  auto again = iface->Listen(80);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// Many connections, each moving data both ways at once from its own threads.
TEST(NetstackConcurrencyTest, ParallelConnectionsStayIndependent) {
  PacketSwitch sw;
  auto a = sw.Add({"100.65.5.1"});
  auto b = sw.Add({"100.65.5.2"});
  auto l = b->Listen(81);
  ASSERT_TRUE(l.ok());
  constexpr int kConns = 6;
  auto echo = std::async(std::launch::async, [&] {
    std::vector<std::future<Error>> echoes;
    for (int i = 0; i < kConns; ++i) {
      auto c = (*l)->Accept(Within(10s));
      if (!c.ok()) return c.error();
      // The lambda owns the connection, which therefore lives until its echo ends, independent of
      // the accept loop.
      echoes.push_back(std::async(std::launch::async, [conn = std::shared_ptr<Conn>(std::move(*c))]() -> Error {
        std::vector<uint8_t> buf(8192);
        for (;;) {
          auto n = conn->Read(buf.data(), buf.size());
          // The client's end of stream is passed back with CloseWrite after everything was echoed,
          // so the client's ReceiveAll can end too.
          if (!n.ok()) return n.error().Is(Eof()) ? conn->CloseWrite() : n.error();
          auto w = conn->Write(buf.data(), *n);
          if (!w.ok()) return w.error();
        }
      }));
    }
    for (auto& e : echoes) {
      if (Error err = e.get()) return err;
    }
    return Error();
  });
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      auto c = a->Dial(Within(10s), "tcp", "100.65.5.2:81");
      if (!c.ok()) return false;
      // The second argument differs for each connection (100 to 105), so bytes that strayed into
      // another connection would not compare equal.
      auto data = RandomBytes(300 * 1024, 100 + i);
      // Sending runs beside receiving. If the client sent everything before reading, the echoes
      // could fill the buffers and stall both sides.
      auto sent = std::async(std::launch::async, [&] { return testing::SendAll(**c, data); });
      auto got = testing::ReceiveAll(**c);
      // The order matters: sent.get() waits for the sender first, and *got is read only once
      // got.ok() holds.
      return !sent.get() && got.ok() && *got == data;
    }));
  }
  for (auto& c : clients) EXPECT_TRUE(c.get());
  EXPECT_FALSE(echo.get());
}

}  // namespace
}  // namespace kiv::mesh::netstack
