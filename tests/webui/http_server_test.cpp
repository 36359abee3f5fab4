// The HTTP server on its own, with a test handler: hostile heads, failing
// handlers, the time limits of each part of a conversation, and many
// connections at once.
#include "webui/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "http_test_client.h"
#include "support/raw_conn.h"

namespace kiv::webui {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::HttpConn;

using test::RawConn;

// Runs a real server on its own thread, with Handle giving each path one behaviour: echo, throw,
// stream or block. mu_ guards blocked_ and released_, through which a test knows that a handler is
// parked and lets it go.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSinkForTest(&log_); }
  void TearDown() override {
    // Frees handlers parked in /block first, so that none still waits on cv_ when the fixture is
    // destroyed.
    Release();
    // A test that shuts the server down itself must join the thread and reset server_, or this
    // would join twice.
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
    // The sink points at log_, a member of this fixture, so it is detached before log_ goes, after
    // the serving thread has ended.
    log::SetSinkForTest(nullptr);
  }

  void Start(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, ResponseWriter& w) { Handle(r, w); }, limits);
    // Port 0 lets the kernel choose a free port. Listening before the thread starts makes port_
    // valid, and clients able to connect, as soon as Start returns.
    Error err = server_->Listen("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.message();
    port_ = server_->Port();
    // serve_err_ is written by this thread, so read it only after joining serving_.
    serving_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }

  // Short bounds, so the tests need not wait the real ones.
  static HttpLimits ShortLimits() {
    HttpLimits l;
    l.head_timeout = 300ms;
    l.body_timeout = 300ms;
    l.idle_timeout = 400ms;
    return l;
  }

  void Handle(const HttpRequest& r, ResponseWriter& w) {
    if (r.path == "/echo") {
      (void)w.Reply(200, r.method + " " + r.path + " " + r.body);
    } else if (r.path == "/throw") {
      throw std::runtime_error("handler bug");
    } else if (r.path == "/throw-late") {
      (void)w.Write("part");
      (void)w.Flush();
      // The flush has already sent the reply's head with status 200, so a 500 is no longer
      // possible.
      throw std::runtime_error("handler bug after the first bytes");
    } else if (r.path == "/stream") {
      while (!w.ClientGone()) {
        // Write and Flush yield something true on failure, which ends the stream even if
        // ClientGone has not yet noticed.
        if (w.Write("tick\n") || w.Flush()) return;
        std::this_thread::sleep_for(20ms);
      }
    } else if (r.path == "/block") {
      std::unique_lock lock(mu_);
      // Counts arrivals and never goes down, so WaitBlocked(n) means that n requests have reached
      // this point, not that n are parked now.
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      (void)w.Reply(200, "released");
    } else {
      (void)w.Reply(404, "");
    }
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set for the rest of the test: any later /block request is answered without waiting.
    released_ = true;
    cv_.notify_all();
  }
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return blocked_ >= n; });
  }
  // Uses a fresh connection, so it also proves that accepting still works. The expected body ends
  // in a space because Handle adds one before the empty request body.
  bool EchoWorks() {
    auto r = Fetch(port_, "GET", "/echo");
    return r && r->status == 200 && r->body == "GET /echo ";
  }
  static int Threads() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      // "Threads:" is 8 characters long, and stoi skips the blanks that follow it.
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }

  std::string log_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Error serve_err_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// Each extra header must bring its own line end; the final one added here is the blank line that
// closes the head.
std::string Request(const std::string& extra_headers) {
  return "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// A field past what Beast can hold once made the library throw in the
// connection's thread, which ended the process; browsers send such heads
// when a page on the same host set many cookies.
TEST_F(HttpServerTest, OversizedHeadsGet431AndTheServerGoesOn) {
  Start();
  std::string cookies;
  // 17 values of 4,096 bytes make 69,632, past 64 KiB, though each cookie alone is small.
  for (int i = 0; i < 17; ++i) cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4096, 'v');
  std::string many_fields;
  // Each line takes at least 45 bytes (8 + 1 digit + 2 + 32 + 2), so 1,700 of them pass 76,000
  // bytes with no single long field.
  for (int i = 0; i < 1700; ++i) many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(32, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"17 cookies of 4 KB", Request("Cookie: " + cookies + "\r\n"), 431},
      {"a value of 65,534 bytes", Request("X-Long: " + std::string(65534, 'v') + "\r\n"), 431},
      {"a value of 1 MiB", Request("Cookie: a=" + std::string(1 << 20, 'v') + "\r\n"), 431},
      {"a field name of 65,534 bytes", Request(std::string(65534, 'N') + ": v\r\n"), 431},
      {"many small fields past 64 KiB", Request(many_fields), 431},
      {"a target of 70,000 bytes", "GET /echo?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"cookies of 60 KB in all", Request("Cookie: a=" + std::string(60000, 'v') + "\r\n"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    // The result is left unchecked, since the server may refuse and close while a large head is
    // still being sent.
    conn.Send(c.head);
    // An accepted head leaves the connection open, so a second request asks for the close that
    // ReadToClose waits for.
    if (c.status == 200) {
      ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    EXPECT_TRUE(conn.ReadToClose(5s));
    EXPECT_EQ(conn.Status(), c.status) << conn.got().substr(0, 200);
    if (c.status == 431) {
      EXPECT_NE(conn.got().find("431 Request Header Fields Too Large"), std::string::npos);
    }
    EXPECT_TRUE(EchoWorks());
  }
}

TEST_F(HttpServerTest, MalformedRequestsGet400OrAreDropped) {
  Start();
  // The last case sends no body at all: 2,000,000 announced bytes exceed 1,048,576, so the 413 has
  // to come from the head alone.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"a bad version", "GET / HTTP/9.9\r\n\r\n", 400},
      {"a bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"a bad chunk size", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a body past 1 MiB announced", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes));
    EXPECT_TRUE(conn.ReadToClose(5s));
    EXPECT_EQ(conn.Status(), c.status);
  }
  EXPECT_TRUE(EchoWorks());
}

// An exception from a handler once ended the process; now it ends its own
// request: a 500 when nothing was sent yet, the connection otherwise.
TEST_F(HttpServerTest, HandlerExceptionsEndOnlyTheirOwnRequest) {
  Start();
  auto r = Fetch(port_, "GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error");

  auto late = HttpConn::Dial(port_);
  ASSERT_TRUE(late->SendRequest("GET", "/throw-late"));
  auto head = late->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // ReadBody fails here because the chunked reply lacks its final zero-size chunk. A body with
  // neither chunks nor a length would count as whole at the close.
  EXPECT_FALSE(late->ReadBody(&*head)) << "a cut reply must not look whole";

  EXPECT_TRUE(EchoWorks());
  EXPECT_NE(log_.find("handler bug"), std::string::npos) << log_;
}

TEST_F(HttpServerTest, EachPartOfAConversationHasItsTimeLimit) {
  Start(ShortLimits());
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without a reply
  } cases[] = {
      {"a new connection that sends nothing", "", 0},
      {"half a head", "GET /echo HTTP/1.1\r\nHost: h\r\n", 408},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", 408},
  };
  // A connection that never sent a byte has no request to answer, so it is closed silently, while
  // a request that has begun gets a 408.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes));
    EXPECT_TRUE(conn.ReadToClose(5s)) << "still open";
    EXPECT_EQ(conn.Status(), c.status) << conn.got();
  }

  // A head sent a byte at a time never completes: the bound counts from
  // its first byte, not from the last.
  RawConn slow(port_);
  std::string head = Request("X-Slow: " + std::string(200, 's') + "\r\n");
  bool cut = false;
  // The head is 249 bytes, so at 20 ms each it would take about 5 s. Every gap is far below the
  // 300 ms bound, so only a limit counted from the start can cut it.
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    cut = !slow.Send(head.substr(i, 1));
    // Polling no descriptors is used as a plain 20 ms sleep.
    pollfd p{-1, 0, 0};
    ::poll(&p, 0, 20);
  }
  EXPECT_TRUE(slow.ReadToClose(5s));
  EXPECT_EQ(slow.Status(), 408);

  // A kept-alive connection closes once idle.
  auto kept = HttpConn::Dial(port_);
  auto r = kept->RoundTrip("GET", "/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(kept->WaitBodyEnd(5s)) << "an idle kept-alive connection stayed open";
  EXPECT_TRUE(EchoWorks());
}

TEST_F(HttpServerTest, StreamsOutliveEveryTimeLimitWhileTheyAreWritten) {
  Start(ShortLimits());
  auto viewer = HttpConn::Dial(port_);
  ASSERT_TRUE(viewer->SendRequest("GET", "/stream"));
  auto head = viewer->ReadHead();
  ASSERT_TRUE(head);
  // The three short bounds add up to 1,000 ms, so 1,500 ms is past them even if they ran one after
  // another.
  auto until = std::chrono::steady_clock::now() + 1500ms;  // past the head, body and idle bounds
  size_t ticks = 0;
  while (std::chrono::steady_clock::now() < until) {
    // One "tick\n" is 5 bytes. They come about 20 ms apart, so a wait of 1 s fails only when the
    // stream has really stalled or ended.
    auto got = viewer->ReadChunkedBytes(5, 1s);
    ASSERT_TRUE(got) << "the stream ended after " << ticks << " ticks";
    ++ticks;
  }
  EXPECT_EQ(server_->ActiveConnections(), 1u);
  viewer.reset();
  // The server learns of the closed viewer only from ClientGone or a failed write, so this polls
  // for up to 3 s.
  for (int i = 0; i < 300 && server_->ActiveConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->ActiveConnections(), 0u);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  RawConn conn(port_);
  // All three go out in one send, so the server must keep the bytes it read past one request for
  // the next. The last one asks for the close that ends ReadToClose.
  ASSERT_TRUE(conn.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(conn.ReadToClose(5s));
  const std::string& got = conn.got();
  size_t one = got.find("POST /echo one"), two = got.find("POST /echo two"), three = got.find("GET /echo ");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  ASSERT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST_F(HttpServerTest, ClientsThatWaitForContinueGetIt) {
  Start();
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The pause lets the head arrive alone; were the body already there, a server would have no need
  // to send the 100.
  pollfd p{-1, 0, 0};
  ::poll(&p, 0, 100);
  ASSERT_TRUE(conn.Send("hi"));
  ::poll(&p, 0, 100);
  ASSERT_TRUE(conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(conn.ReadToClose(5s));
  // rfind from position 0 is a prefix test: the 100 must come first, once, with the 200 directly
  // after it.
  EXPECT_EQ(conn.got().rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << conn.got();
  EXPECT_NE(conn.got().find("POST /echo hi"), std::string::npos);
}

// Waiting connections once held a thread each; now they hold none, and a
// handler that never ends holds back nobody.
TEST_F(HttpServerTest, IdleConnectionsHoldNoThreadAndBlockedHandlersNoRequest) {
  Start();
  // Runs one request before counting, so threads started for the first request belong to the
  // baseline.
  ASSERT_TRUE(EchoWorks());
  int threads_before = Threads();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(idle.back()->ok());
    // Half of the 600 stop in the middle of a head and half send nothing, which covers both ways
    // of waiting for a request.
    if (i % 2) idle.back()->Send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Partial: ");
  }
  for (int i = 0; i < 500 && server_->ActiveConnections() < idle.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->ActiveConnections(), idle.size());
  // The margin of 10 allows for a few helper threads, yet a thread for each of the 600 connections
  // would break it by far.
  EXPECT_LT(Threads(), threads_before + 10);

  auto blocked = HttpConn::Dial(port_);
  ASSERT_TRUE(blocked->SendRequest("GET", "/block"));
  ASSERT_TRUE(WaitBlocked(1));
  EXPECT_TRUE(EchoWorks()) << "a request waited for a blocked handler";
  Release();
  auto r = blocked->ReadHead();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// At the connection cap accepting pauses (as when descriptors run out) and
// resumes once a connection ends; the server never gives up.
TEST_F(HttpServerTest, AtTheConnectionCapAcceptingWaitsForRoom) {
  HttpLimits l;
  l.max_connections = 3;
  Start(l);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(port_));
  // Waits until all three are accepted, so that the next connection is surely the one over the
  // cap.
  for (int i = 0; i < 300 && server_->ActiveConnections() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->ActiveConnections(), 3u);

  // Connecting succeeds without an accept, because the kernel completes the handshake for a
  // listening socket by itself.
  auto waiting = HttpConn::Dial(port_);  // in the kernel's queue
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->SendRequest("GET", "/echo"));
  // This is also false if the connection is closed, so turning the client away would fail the test
  // too.
  EXPECT_TRUE(waiting->NothingArrivesWithin(300ms));
  held.pop_back();
  auto r = waiting->ReadHead(5s);
  ASSERT_TRUE(r) << "accepting never resumed";
  EXPECT_EQ(r->status, 200);
}

// Out of descriptors, accept fails with EMFILE while the listener stays
// readable: the server waits for room instead of spinning or giving up.
TEST_F(HttpServerTest, RunningOutOfDescriptorsPausesAcceptingUntilThereIsRoom) {
  Start();
  ASSERT_TRUE(EchoWorks());
  // The client sockets exist before the limit drops; connecting needs no
  // new descriptor, accepting does.
  constexpr int kClients = 40;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The limit applies to the whole process, tests and server alike, so it is put back before the
  // final checks.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open_now = 0;
  // The limit bounds descriptor numbers, not how many are open, so the highest one in use counts.
  // If that is 60, open_now is 61 and the limit 71, which leaves 61 to 70 and any gaps below.
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) open_now = static_cast<size_t>(fd) + 1;
  }
  rlimit low = saved;
  low.rlim_cur = open_now + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Only the client that connected last sends a request, so its answer shows that accepting got
  // past the shortage.
  ASSERT_EQ(::send(clients.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(300ms);  // accept meets EMFILE meanwhile
  EXPECT_LT(server_->ActiveConnections(), static_cast<size_t>(kClients)) << "the limit did not bite";

  // Client and server share one descriptor table, so these closes free room at once, and the
  // server's ends free more as it drops them.
  for (int i = 0; i + 1 < kClients; ++i) ::close(clients[i]);
  std::string got;
  char buf[4096];
  pollfd p{clients.back(), POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(clients.back(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(clients.back());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << "accepting never resumed: " << got;
  EXPECT_TRUE(EchoWorks());
}

TEST_F(HttpServerTest, ShutdownCutsEveryConnectionAndServeReturns) {
  Start();
  // The test holds one connection in each state: silent, in the middle of a head, streaming, and
  // inside a blocked handler.
  RawConn idle(port_), partial(port_);
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\n"));
  auto viewer = HttpConn::Dial(port_);
  ASSERT_TRUE(viewer->SendRequest("GET", "/stream"));
  ASSERT_TRUE(viewer->ReadHead());
  auto blocked = HttpConn::Dial(port_);
  ASSERT_TRUE(blocked->SendRequest("GET", "/block"));
  ASSERT_TRUE(WaitBlocked(1));
  // The release needs its own thread, because this one is busy in Shutdown or join meanwhile and a
  // parked handler could hold either back.
  std::thread releaser([this] {
    std::this_thread::sleep_for(200ms);
    Release();
  });
  server_->Shutdown();
  serving_.join();
  releaser.join();
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  EXPECT_EQ(serve_err_.message(), "http: Server closed");
  EXPECT_TRUE(idle.ReadToClose(1s));
  EXPECT_TRUE(partial.ReadToClose(1s));
  EXPECT_TRUE(viewer->WaitBodyEnd(1s));
  // Makes TearDown skip its own shutdown and join, as the thread has been joined already.
  server_.reset();
}

}  // namespace
}  // namespace kiv::webui
