/*
 * Carries IP packets between TUN devices in two network namespaces, delaying and dropping them on
 * the way. TunLink::Start opens both devices, makes each the input of one Way and the output of
 * the other, configures them with the ip command and starts a thread per Way. That thread runs
 * Forward: it reads a packet, asks the Way's LinkSchedule for its Fate, and holds it until it is
 * due. The Way's mutex lets counters and Configure be called meanwhile, and one eventfd stops both
 * threads.
 */
#include "tun_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

extern char** environ;

namespace kiv::linkemu {

namespace {

// Runs `ip` with these arguments, output discarded; its exit status.
int RunIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  // argv takes writable char pointers, so the arguments are copied; copy and ip must outlive the
  // spawn call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and gives -1, as a failed spawn does; callers
  // treat anything but 0 as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<int> OpenTun(const std::string& netns, const std::string& ifname) {
  // The name needs room for its terminating zero: IFNAMSIZ is 16 on Linux, so 15 characters is the
  // longest accepted.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return Error::New("bad interface name \"" + ifname + "\"");
  Result<int> out = Error::New("not run");
  // setns moves only the calling thread into the namespace, so a short-lived thread does it and
  // the rest of the process stays where it was. The descriptor remains usable after that thread
  // ends.
  std::thread t([&] {
    int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      out = Error::FromErrno(errno, "open namespace " + netns);
      return;
    }
    int rc = setns(ns, CLONE_NEWNET);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    close(ns);
    if (rc != 0) {
      out = Error::FromErrno(err, "enter namespace " + netns);
      return;
    }
    // Non-blocking, so that Forward can read until the device is empty and then go back to ppoll.
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      out = Error::FromErrno(errno, "open /dev/net/tun");
      return;
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte packet header, so the length read is the size of the IP
    // packet itself, which the schedule counts.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      out = Error::FromErrno(errno, "create " + ifname + " in " + netns);
      close(fd);
      return;
    }
    out = fd;
  });
  t.join();
  return out;
}

Error ConfigureTunEnd(const TunEnd& self, const std::string& peer_address, int mtu) {
  if (RunIp({"-n", self.netns, "addr", "add", self.address, "peer", peer_address, "dev", self.ifname}) != 0) {
    return Error::New("ip addr add " + self.address + " on " + self.ifname + " in " + self.netns + " failed");
  }
  if (RunIp({"-n", self.netns, "link", "set", self.ifname, "mtu", std::to_string(mtu), "up"}) != 0) {
    return Error::New("ip link set " + self.ifname + " up in " + self.netns + " failed");
  }
  return {};
}

void Symmetric(TunLinkOptions* o, std::chrono::microseconds rtt, double loss, uint64_t seed, uint64_t rate,
               size_t queue_bytes) {
  for (LinkConfig* c : {&o->a_to_b, &o->b_to_a}) {
    // Whole microseconds: an rtt of 40001 gives 20000 each way.
    c->one_way_delay = rtt / 2;
    c->loss = loss;
    c->rate_bytes_per_s = rate;
    c->queue_bytes = queue_bytes;
  }
  // The directions get different seeds so that they don't lose the same datagram numbers. Seed 7
  // gives 15 and 16, seed 8 gives 17 and 18, so neighbouring seeds share no sequence either.
  o->a_to_b.seed = seed * 2 + 1;
  o->b_to_a.seed = seed * 2 + 2;
}

struct TunLink::Way {
  explicit Way(const LinkConfig& c) : schedule(c) {}
  int in = -1, out = -1;  // not owned: the link's two TUN descriptors
  mutable std::mutex mu;   // guards schedule and delivered
  LinkSchedule schedule;
  uint64_t delivered = 0;
};

Result<std::unique_ptr<TunLink>> TunLink::Start(const TunLinkOptions& options) {
  std::unique_ptr<TunLink> link(new TunLink());
  auto fa = OpenTun(options.a.netns, options.a.ifname);
  if (!fa.ok()) return Error::Wrap(fa.error(), "linkemu");
  auto fb = OpenTun(options.b.netns, options.b.ifname);
  if (!fb.ok()) {
    // No Way holds this descriptor yet, so the destructor would not close it. Once the in fields
    // are set below, every early return leaves the cleanup to the destructor.
    close(*fa);
    return Error::Wrap(fb.error(), "linkemu");
  }
  link->ways_[kAToB] = std::make_unique<Way>(options.a_to_b);
  link->ways_[kBToA] = std::make_unique<Way>(options.b_to_a);
  link->ways_[kAToB]->in = *fa;
  link->ways_[kAToB]->out = *fb;
  link->ways_[kBToA]->in = *fb;
  link->ways_[kBToA]->out = *fa;
  link->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->stop_fd_ < 0) return Error::FromErrno(errno, "linkemu: eventfd");
  if (Error e = ConfigureTunEnd(options.a, options.b.address, options.mtu)) return Error::Wrap(e, "linkemu");
  if (Error e = ConfigureTunEnd(options.b, options.a.address, options.mtu)) return Error::Wrap(e, "linkemu");
  // The threads capture the plain pointer, since the unique_ptr is moved out to the caller while
  // the object stays at its address.
  TunLink* raw = link.get();
  for (int d = 0; d < 2; ++d) raw->threads_[d] = std::thread([raw, d] { raw->Forward(*raw->ways_[d]); });
  return link;
}

TunLink::~TunLink() {
  if (stop_fd_ >= 0) {
    // Neither thread reads the eventfd, so it stays readable and this one write wakes both.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  // Both threads must have ended before any descriptor is closed, because each way's output is the
  // other way's input.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Each descriptor is the input of one way; closing it removes its device.
  for (auto& w : ways_) {
    if (w && w->in >= 0) close(w->in);
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

TunLink::Counters TunLink::counters(Direction d) const {
  std::lock_guard lock(ways_[d]->mu);
  return Counters{ways_[d]->schedule.counters(), ways_[d]->delivered};
}

void TunLink::Configure(Direction d, const LinkConfig& config) {
  std::lock_guard lock(ways_[d]->mu);
  // A new schedule restarts the datagram numbers, the counters and the rate limiter. Datagrams
  // that Forward already holds keep their due times and count towards the new delivered.
  ways_[d]->schedule = LinkSchedule(config);
  ways_[d]->delivered = 0;
}

void TunLink::Configure(const TunLinkOptions& options) {
  Configure(kAToB, options.a_to_b);
  Configure(kBToA, options.b_to_a);
}

void TunLink::Forward(Way& way) {
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  // Due times never decrease (a fixed delay behind a FIFO rate limiter), so
  // the queue stays in delivery order.
  std::deque<Held> held;
  // An IP packet is at most 65535 bytes, so a read never cuts one short.
  std::vector<uint8_t> scratch(65536);
  for (;;) {
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      auto& h = held.front();
      (void)!write(way.out, h.bytes.data(), h.bytes.size());
      {
        // Locked after the write and for the count alone, so counters never waits on the device.
        std::lock_guard lock(way.mu);
        ++way.delivered;
      }
      held.pop_front();
    }
    timespec wait{1, 0};
    timespec* timeout = &wait;
    if (!held.empty()) {
      // The wait lasts until the oldest datagram is due: 1.5 s becomes 1 s and 500000000 ns. A
      // time already past becomes 0, since ppoll rejects a negative timeout.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().due - Clock::now()).count();
      if (ns < 0) ns = 0;
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    pollfd fds[2] = {{way.in, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ppoll(fds, 2, timeout, nullptr);
    if (rc < 0 && errno != EINTR) return;
    // Stopping drops whatever is still held. After EINTR revents is still the 0 set above, so an
    // interrupted wait isn't taken for a stop.
    if (fds[1].revents != 0) return;
    if (rc <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    // The limit makes a busy input give way after 256 reads, so that due datagrams are sent and
    // the stop descriptor is looked at.
    for (int i = 0; i < 256; ++i) {
      ssize_t n = read(way.in, scratch.data(), scratch.size());
      if (n <= 0) break;
      Fate fate;
      {
        std::lock_guard lock(way.mu);
        fate = way.schedule.Next(Clock::now(), static_cast<size_t>(n));
      }
      if (fate.dropped()) continue;
      held.push_back(Held{fate.deliver_at, std::vector<uint8_t>(scratch.begin(), scratch.begin() + n)});
    }
  }
}

}  // namespace kiv::linkemu
