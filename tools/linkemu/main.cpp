// linkemu: an emulated link between two network namespaces that already
// exist, for labs on kernels without netem. Runs until SIGINT or SIGTERM,
// then prints what each direction carried and lost.
//
//   linkemu -ns-a lab-c -ns-b lab-p -addr-a 10.77.0.1 -addr-b 10.77.0.2
//           -rtt-ms 40 -loss 0.001 -seed 7 [-rate-kbps 0] [-queue-kb 0] [-mtu 1500]
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "tun_link.h"

// Builds one TunLinkOptions with the same delay, loss and rate both ways, starts the link and
// sleeps in sigwait while the link's own threads carry the traffic. Returns 2 for bad arguments, 1
// if the link can't start and 0 after a stop signal. The link is destroyed on return, after its
// counters are printed.
int main(int argc, char** argv) {
  kiv::FlagSet flags("linkemu", kiv::FlagErrorHandling::kExitOnError);
  auto* ns_a = flags.String("ns-a", "", "namespace of end A (required)");
  auto* ns_b = flags.String("ns-b", "", "namespace of end B (required)");
  auto* if_a = flags.String("if-a", "emu-a", "TUN device made in A");
  auto* if_b = flags.String("if-b", "emu-b", "TUN device made in B");
  auto* addr_a = flags.String("addr-a", "10.77.0.1", "IPv4 address of end A");
  auto* addr_b = flags.String("addr-b", "10.77.0.2", "IPv4 address of end B");
  auto* rtt_us = flags.Int("rtt-us", 0, "round-trip delay in microseconds (added to -rtt-ms)");
  auto* rtt_ms = flags.Int("rtt-ms", 0, "round-trip delay in milliseconds, half each way");
  auto* loss_ppm = flags.Int("loss-ppm", 0, "datagrams lost per million, each way (added to -loss)");
  auto* loss = flags.String("loss", "0", "fraction of datagrams lost each way, e.g. 0.001");
  auto* seed = flags.Int("seed", 1, "seed of the loss sequence");
  auto* rate_kbps = flags.Int("rate-kbps", 0, "link rate in kilobits per second each way; 0 = unlimited");
  auto* queue_kb = flags.Int("queue-kb", 0, "buffer in front of the rate limit in KiB; 0 = unlimited");
  auto* mtu = flags.Int("mtu", 1500, "MTU of both devices");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.Parse(args);
  if (ns_a->empty() || ns_b->empty()) {
    std::fprintf(stderr, "linkemu: -ns-a and -ns-b are required\n");
    return 2;
  }
  char* end = nullptr;
  double p = std::strtod(loss->c_str(), &end);
  // end equal to the start means no number was read, as for an empty value; a character left at
  // end means trailing text, as in "0.1%".
  if (end == loss->c_str() || *end != '\0' || p < 0 || p > 1) {
    std::fprintf(stderr, "linkemu: -loss must be a fraction between 0 and 1\n");
    return 2;
  }
  // The two loss flags add up: -loss 0.001 with -loss-ppm 500 gives 0.0015. LinkSchedule::Lost
  // treats a sum of 1 or more as losing everything.
  p += static_cast<double>(*loss_ppm) / 1e6;

  kiv::linkemu::TunLinkOptions o;
  o.a = {*ns_a, *if_a, *addr_a};
  o.b = {*ns_b, *if_b, *addr_b};
  o.mtu = static_cast<int>(*mtu);
  // Units change here: 8000 kbit/s becomes 1,000,000 bytes/s, and a 64 KiB queue becomes 65536
  // bytes. A rate or queue of 0 stays 0, which means unlimited.
  kiv::linkemu::Symmetric(&o, std::chrono::milliseconds(*rtt_ms) + std::chrono::microseconds(*rtt_us), p,
                          static_cast<uint64_t>(*seed), static_cast<uint64_t>(*rate_kbps) * 1000 / 8,
                          static_cast<size_t>(*queue_kb) * 1024);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The link's threads inherit this mask; without it a stop signal could end the process before
  // the counters are printed.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto link = kiv::linkemu::TunLink::Start(o);
  if (!link.ok()) {
    std::fprintf(stderr, "%s\n", link.error().message().c_str());
    return 1;
  }
  std::printf("linkemu: %s %s <-> %s %s, rtt %lld us, loss %g, seed %lld\n", o.a.netns.c_str(), o.a.address.c_str(),
              o.b.netns.c_str(), o.b.address.c_str(), static_cast<long long>(*rtt_ms * 1000 + *rtt_us), p,
              static_cast<long long>(*seed));
  // Lets a script reading through a pipe see that the link is up, since sigwait may block for a
  // long time.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // The threads are still forwarding here. Datagrams held for their delay count as offered but not
  // yet as lost, overflowed or delivered, so those three can add up to less than the total.
  for (auto d : {kiv::linkemu::TunLink::kAToB, kiv::linkemu::TunLink::kBToA}) {
    auto c = (*link)->counters(d);
    std::printf("%s: %llu datagrams, %llu lost, %llu overflowed, %llu delivered\n", d == 0 ? "a->b" : "b->a",
                static_cast<unsigned long long>(c.offered.datagrams), static_cast<unsigned long long>(c.offered.lost),
                static_cast<unsigned long long>(c.offered.overflowed), static_cast<unsigned long long>(c.delivered));
  }
  return 0;
}
