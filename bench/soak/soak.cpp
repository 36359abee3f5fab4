// The bridge under load for a long while, in one process without the mesh:
//
//   bench_bridge_soak [--seconds S] [--cameras C] [--viewers V] [--rate R] [--workers W]
//
// Prints the figures (streams, requests a second, p50/p99 latency, RSS over
// the run, threads and descriptors before and after) and exits 1 when
// anything leaked or a request went unanswered.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soak_run.h"

int main(int argc, char** argv) {
  kiv::soak::SoakOptions o;
  o.duration = std::chrono::seconds(60);
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) o.duration = std::chrono::seconds(v);
    else if (!std::strcmp(argv[i], "--cameras")) o.cameras = v;
    else if (!std::strcmp(argv[i], "--viewers")) o.viewers = v;
    else if (!std::strcmp(argv[i], "--rate")) o.api_rate = v;
    else if (!std::strcmp(argv[i], "--workers")) o.api_workers = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto r = kiv::soak::RunSoak(o);
  if (!r.error.empty()) {
    std::fprintf(stderr, "soak: %s\n", r.error.c_str());
    return 1;
  }
  std::fputs(kiv::soak::Describe(r, o).c_str(), stdout);
  bool leaked = r.threads_after > r.threads_before || r.fds_after > r.fds_before || r.open_connections_after != 0;
  return leaked || r.api_failures != 0 ? 1 : 0;
}
