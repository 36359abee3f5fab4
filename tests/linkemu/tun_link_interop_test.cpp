// The emulated link between two namespaces of its own: UDP datagrams from A
// reach B late by the configured delay, and the configured share is lost.
// Needs root; skips otherwise.
#include "tun_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kiv::linkemu {
namespace {

// Makes and removes a network namespace.
struct Netns {
  explicit Netns(std::string n) : name(std::move(n)) {
    ok = std::system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0;
  }
  ~Netns() {
    if (ok) (void)std::system(("ip netns del " + name).c_str());
  }
  std::string name;
  bool ok = false;
};

// A UDP socket bound to addr:port inside the namespace.
int UdpSocketIn(const std::string& ns, const char* addr, uint16_t port) {
  int fd = -1;
  std::thread t([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
    close(nsfd);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

TEST(TunLink, DelaysAndLosesUdpDatagramsBetweenNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
  struct Case {
    int rtt_ms;
    double loss;
  };
  for (Case c : {Case{0, 0}, Case{30, 0.2}}) {
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt_ms << " ms, loss " << c.loss);
    const std::string tag = std::to_string(getpid());
    Netns a("wan-lea-" + tag), b("wan-leb-" + tag);
    ASSERT_TRUE(a.ok && b.ok) << "cannot make namespaces";
    TunLinkOptions o;
    o.a = {a.name, "emu-a", "10.77.0.1"};
    o.b = {b.name, "emu-b", "10.77.0.2"};
    Symmetric(&o, std::chrono::milliseconds(c.rtt_ms), c.loss, 5);
    auto link = TunLink::Start(o);
    ASSERT_TRUE(link.ok()) << link.error().message();

    int rx = UdpSocketIn(b.name, "10.77.0.2", 9000);
    int tx = UdpSocketIn(a.name, "10.77.0.1", 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    timeval tv{0, 300000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);

    constexpr int kCount = 1000;
    std::vector<int64_t> delays_us;
    std::thread receiver([&] {
      int64_t msg[2];
      while (recv(rx, msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) delays_us.push_back(NowUs() - msg[1]);
    });
    for (int64_t i = 0; i < kCount; ++i) {
      int64_t msg[2] = {i, NowUs()};
      ASSERT_EQ(sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof msg));
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    receiver.join();
    close(rx);
    close(tx);

    const double expect = kCount * (1 - c.loss);
    const double sigma = std::sqrt(kCount * c.loss * (1 - c.loss));
    EXPECT_NEAR(static_cast<double>(delays_us.size()), expect, 5 * sigma + 0.5);
    ASSERT_FALSE(delays_us.empty());
    std::sort(delays_us.begin(), delays_us.end());
    const int64_t one_way_us = c.rtt_ms * 500;
    EXPECT_GE(delays_us.front(), one_way_us);
    // Scheduling slack on a loaded machine, but nowhere near another delay.
    EXPECT_LT(delays_us[delays_us.size() / 2], one_way_us + 10000);
    auto counters = (*link)->counters(TunLink::kAToB);
    EXPECT_GE(counters.offered.datagrams, static_cast<uint64_t>(kCount));
    EXPECT_GE(counters.delivered, delays_us.size());
  }
}

}  // namespace
}  // namespace kiv::linkemu
