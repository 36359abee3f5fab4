// The program's HTTP clients as seen from a hostile server: a redirect is an
// answer, never followed (so the bearer key goes nowhere else), and a body
// past the client's cap is not read to its end.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "../e2e/lab.h"

namespace kiv::e2e {
namespace {

// A plain HTTP server on loopback that answers every request with one
// canned head and a body of `body_bytes` bytes, and counts what it read.
class StubServer {
 public:
  StubServer(std::string head, size_t body_bytes) : head_(std::move(head)), body_bytes_(body_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  size_t body_sent() const { return body_sent_; }
  std::string last_request() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      {
        std::lock_guard l(mu_);
        last_ = req;
      }
      std::string out = head_ + "Content-Length: " + std::to_string(body_bytes_) + "\r\nConnection: close\r\n\r\n";
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      // A JSON text that never ends: '[' then spaces.
      std::string chunk(65536, ' ');
      chunk[0] = '{';
      for (size_t sent = 0; sent < body_bytes_;) {
        size_t n = std::min(chunk.size(), body_bytes_ - sent);
        ssize_t w = ::send(c, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
        body_sent_ += static_cast<size_t>(w);
        chunk[0] = ' ';
      }
      ::close(c);
    }
  }
  std::string head_;
  size_t body_bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<size_t> body_sent_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

RunResult Discover(const std::string& url, const std::string& key) {
  RunOptions o;
  o.env = {{"HEADSCALE_URL", url}, {"HEADSCALE_API_KEY", key}};
  o.timeout_ms = 40000;
  return RunProgram(BinDir() + "/kiv-client", {"discover"}, o);
}

TEST(HttpClients, DiscoveryNeverFollowsARedirectWithItsKey) {
  StubServer elsewhere("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0);
  StubServer redirecting("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.url() + "/api/v1/node\r\n", 0);
  RunResult r = Discover(redirecting.url(), "hskey-REDIRECT-SENTINEL");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(WithoutTimes(r.err), std::regex("Discovery failed: headscale returned status 302\n")))
      << r.err;
  EXPECT_EQ(redirecting.requests(), 2) << "both list paths are asked once";
  EXPECT_EQ(elsewhere.requests(), 0) << "the redirect was followed: " << elsewhere.last_request();
  EXPECT_EQ(r.err.find("SENTINEL"), std::string::npos);
}

TEST(HttpClients, DiscoveryStopsReadingAtItsCap) {
  // 64 MiB of a JSON object that never closes; the client reads at most its
  // 16 MiB cap of each answer and gives up on it.
  StubServer huge("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", size_t{64} << 20);
  RunResult r = Discover(huge.url(), "k");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(WithoutTimes(r.err), std::regex("Discovery failed: decode headscale response: .+\n")))
      << r.err;
  // Socket buffers let a few MiB more leave the server than were read.
  EXPECT_LT(huge.body_sent(), size_t{2} * ((size_t{16} << 20) + (size_t{8} << 20))) << "read past the cap";
}

}  // namespace
}  // namespace kiv::e2e
