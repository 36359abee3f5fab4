// The emulated link between two namespaces of its own: UDP datagrams from A
// reach B late by the configured delay, and the configured share is lost.
// Needs root; skips otherwise.
#include "tun_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kiv::linkemu {
namespace {

// Makes and removes a network namespace.
struct Netns {
  explicit Netns(std::string n) : name(std::move(n)) {
    made = std::system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0;
    // IPv4 alone: no neighbour or router solicitations cross the link next
    // to the test's datagrams, so its counters count those alone.
    ok = made && std::system(("ip netns exec " + name +
                            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1")
                               .c_str()) == 0;
  }
  ~Netns() {
    if (made) (void)std::system(("ip netns del " + name).c_str());
  }
  std::string name;
  bool made = false, ok = false;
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

// The kernel's clock for socket timestamps (CLOCK_REALTIME), in microseconds.
int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Receives one datagram into msg: its length, and in *at_us the time the
// kernel took it in (SO_TIMESTAMPNS), which no delay in waking this thread
// can move.
ssize_t RecvStamped(int fd, int64_t (&msg)[2], int64_t* at_us) {
  iovec iov{msg, sizeof msg};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &mh, 0);
  *at_us = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); n > 0 && c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      *at_us = int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return n;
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
    // Room for every datagram of the run, so a receiver that is not
    // scheduled for a while loses none of them; recv wakes up now and then
    // to see whether all have been accounted for.
    const int rcvbuf = 4 << 20;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    timeval tv{0, 50000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);

    constexpr int kCount = 1000;
    std::vector<int64_t> delays_us;
    std::atomic<bool> all_sent{false};
    std::thread receiver([&] {
      // Until the link has dealt with every datagram (lost or delivered) and
      // all it delivered has arrived; the deadline only ends a broken run.
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < deadline) {
        int64_t msg[2], at_us;
        if (RecvStamped(rx, msg, &at_us) == static_cast<ssize_t>(sizeof msg)) {
          delays_us.push_back(at_us - msg[1]);
          continue;
        }
        auto k = (*link)->counters(TunLink::kAToB);
        if (all_sent && k.offered.datagrams >= kCount &&
            k.delivered + k.offered.lost + k.offered.overflowed >= k.offered.datagrams &&
            delays_us.size() >= k.delivered) {
          break;
        }
      }
    });
    // The sending device holds a few hundred datagrams until the link reads
    // them, and drops the rest: a window keeps the sender at most kWindow
    // ahead of what the link has taken, however late its thread runs.
    constexpr uint64_t kWindow = 64;
    const auto send_deadline = Clock::now() + std::chrono::seconds(20);
    for (int64_t i = 0; i < kCount; ++i) {
      while ((*link)->counters(TunLink::kAToB).offered.datagrams + kWindow < static_cast<uint64_t>(i) &&
             Clock::now() < send_deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      int64_t msg[2] = {i, NowUs()};
      ASSERT_EQ(sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof msg));
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    all_sent = true;
    receiver.join();
    close(rx);
    close(tx);

    const double expect = kCount * (1 - c.loss);
    const double sigma = std::sqrt(kCount * c.loss * (1 - c.loss));
    EXPECT_NEAR(static_cast<double>(delays_us.size()), expect, 5 * sigma + 0.5);
    ASSERT_FALSE(delays_us.empty());
    std::sort(delays_us.begin(), delays_us.end());
    const int64_t one_way_us = c.rtt_ms * 500;
    // Every datagram waits out the delay, and the quickest of them no more
    // than that: each one's time also holds however late the machine ran
    // the link's thread and the receiver, which on a loaded machine is tens
    // of milliseconds for many of them, so the middle one says nothing about
    // the link.
    EXPECT_GE(delays_us.front(), one_way_us);
    EXPECT_LT(delays_us.front(), one_way_us + 10000);
    auto counters = (*link)->counters(TunLink::kAToB);
    EXPECT_GE(counters.offered.datagrams, static_cast<uint64_t>(kCount));
    EXPECT_GE(counters.delivered, delays_us.size());
  }
}

}  // namespace
}  // namespace kiv::linkemu
