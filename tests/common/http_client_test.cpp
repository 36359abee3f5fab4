/*
 * Exercises Client against an HTTP server running in the test process, and against addresses where
 * the request must fail. The fixture registers its handlers and starts an HTTPS server; a test
 * then sends a request through Client::Do, directly or by way of the Get helper, and inspects the
 * response or the error. Handlers run on the server's side and record what they saw in fixture
 * members, which the tests read after the exchange has ended.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "pairing/test_server.h"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using kivlab::TestHttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // The lab CA is set up before a test creates its Client, and the handlers are registered before
  // the server starts. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    kivlab::ProcessLabCa();  // trusts the lab CA through SSL_CERT_FILE
    server_.server().Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      agent_ = req.get_header_value("User-Agent");
      custom_ = req.get_header_value("X-Test");
      res.set_content("hello", "text/plain");
    });
    server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    // Answers with a redirect whose target counts its visits, so a client that followed it would
    // be found out by target_hits_.
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/target");
    });
    server_.server().Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits_;
      res.set_content("target", "text/plain");
    });
    // The provider never calls sink.done(), so the body goes on until the client drops the
    // connection and the write fails.
    server_.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::string chunk(64 * 1024, 'x');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.server().Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
      // The offset is the number of bytes sent so far, so the body is 100 bytes at one per 50 ms,
      // about 5 seconds in all. The gaps are short on purpose: a limit on single reads would not
      // trip, only one on the whole exchange.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 100) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(50ms);
        return sink.write("x", 1);
      });
    });
    // Stays silent for 600 ms before sending even the headers, which leaves time to cancel a
    // request that is still waiting.
    server_.server().Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
  }

  // Sends a GET to the fixture's server. The body cap is 1 MiB and the scope has no cancellation
  // unless the test passes its own.
  Result<Response> Get(const Client& c, const std::string& path, size_t max = 1 << 20,
                       const Scope& scope = Scope::Background()) {
    auto req = NewRequest("GET", server_.BaseUrl() + path);
    EXPECT_TRUE(req.ok());
    return c.Do(scope, *req, max);
  }

  // True selects HTTPS; the plain HTTP test below passes false.
  TestHttpServer server_{true};
  std::string agent_, custom_;
  // Atomic because a server thread increments it while the test thread reads it.
  std::atomic<int> target_hits_{0};
};

TEST_F(HttpClientTest, HttpsAgainstTrustedCaWithHeaders) {
  Client c(5s);
  auto req = NewRequest("GET", server_.BaseUrl() + "/hello");
  ASSERT_TRUE(req.ok());
  req->headers.emplace_back("X-Test", "42");
  auto resp = c.Do(Scope::Background(), *req, 1024);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->body_truncated);
  // Asked for in lower case to show that header lookup ignores case.
  EXPECT_EQ(resp->HeaderValue("content-type"), "text/plain");
  EXPECT_EQ(agent_, "kiv-client/0.4.0");
  EXPECT_EQ(custom_, "42");
}

TEST_F(HttpClientTest, PostSendsBody) {
  Client c(5s);
  // The explicit length of 9 covers seven bytes of JSON, a NUL and a z. Without it the string
  // would end at the NUL and the test would not show that bodies are binary.
  auto req = NewRequest("POST", server_.BaseUrl() + "/echo", std::string("{\"a\":1}\0z", 9));
  ASSERT_TRUE(req.ok());
  auto resp = c.Do(Scope::Background(), *req, 1024);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, std::string("{\"a\":1}\0z", 9));
}

TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  // A CA file that does not hold the lab CA, and no system CA that could.
  const char* saved = std::getenv("SSL_CERT_FILE");
  // A copy, because the setenv calls that follow may invalidate the pointer from getenv. The
  // variable is put back before the assertions, since a failed ASSERT leaves the test at once.
  std::string keep = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  Client c(5s);
  auto resp = Get(c, "/hello");
  ::setenv("SSL_CERT_FILE", keep.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
  // Searching backwards from position 0 is a starts-with test: the error must open with the method
  // and the quoted URL.
  EXPECT_EQ(resp.error().message().rfind("Get \"" + server_.BaseUrl() + "/hello\": ", 0), 0u);
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed) {
  Client c(5s);
  auto resp = Get(c, "/moved");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->HeaderValue("Location"), "/target");
  EXPECT_EQ(target_hits_.load(), 0);
}

// Reaching the cap is not an error. The first chunk alone has 65536 bytes, of which exactly 100
// are kept, and body_truncated tells the caller that there was more.
TEST_F(HttpClientTest, BodyCapStopsAnEndlessBody) {
  Client c(5s);
  auto resp = Get(c, "/endless", 100);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, std::string(100, 'x'));
  EXPECT_TRUE(resp->body_truncated);
}

TEST_F(HttpClientTest, TimeLimitCoversTheBody) {
  Client c(300ms);
  auto resp = Get(c, "/slow-body");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrTimeout())) << resp.error().message();
}

TEST_F(HttpClientTest, ScopeCancellationEndsTheExchange) {
  // A limit far above the handler's 600 ms, so that only the cancellation after 100 ms can end the
  // exchange early.
  Client c(30s);
  Scope scope = Scope::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  auto resp = Get(c, "/slow-head", 1024, scope);
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(Scope::Canceled())) << resp.error().message();

  auto again = Get(c, "/hello", 1024, scope);  // an ended scope sends nothing
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(Scope::Canceled()));
}

// The proxy variables point to a port where nothing listens, so the request would fail if the
// client honoured them.
TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(v, "http://127.0.0.1:9", 1);
  }
  Client c(5s);
  auto resp = Get(c, "/hello");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello");
}

TEST(HttpClientPlain, PlainHttpWorks) {
  TestHttpServer plain(false);
  plain.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  ASSERT_TRUE(plain.Start());
  Client c(5s);
  auto req = NewRequest("GET", plain.BaseUrl() + "/x");
  auto resp = c.Do(Scope::Background(), *req, 1024);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "plain");
}

TEST(HttpClientErrors, RequestsThatCannotBeSent) {
  Client c(2s);
  // Nothing listens on port 9 of loopback here.
  auto refused = c.Do(Scope::Background(), *NewRequest("GET", "http://127.0.0.1:9/x"), 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Get \"http://127.0.0.1:9/x\": ", 0), 0u) << refused.error().message();

  // NewRequest accepts this URL; the scheme is only refused when Do is called.
  auto scheme = c.Do(Scope::Background(), *NewRequest("GET", "ftp://127.0.0.1/x"), 10);
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // Filled in by hand instead of through NewRequest. The error text must not repeat the header
  // value, which holds a credential.
  Request injected{"GET", "http://127.0.0.1:9/x", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, {}};
  auto bad = c.Do(Scope::Background(), injected, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("X-Evil"), std::string::npos);

  // Refused while the request is being built: a port that is no number, a space in the host, no
  // scheme, a broken percent escape and a raw line break.
  for (const char* url : {"http://host:port/x", "http://ho st/x", "no-scheme", "http://h/%zz", "http://h/\n"}) {
    EXPECT_FALSE(NewRequest("GET", url).ok()) << url;
  }
}

}  // namespace
}  // namespace kiv::http
