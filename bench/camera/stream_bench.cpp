// Frames pushed by the simulated camera as fast as loopback allows, consumed
// from Camera::Frames(), next to a plain socket reading the same byte stream
// into a buffer. The camera runs in a child process so that its memory does
// not count in our peak RSS.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "camera/session.h"
#include "camera/simulator.h"
#include "common/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
// The clock is checked only between reads or frames, so a run can end slightly late, and the rates
// divide by the time really elapsed. With the default 3 rounds, two frame sizes and two sides, the
// timed loops take about 2 x 3 x 2 x 1.5 s = 18 s.
constexpr auto kRunFor = std::chrono::milliseconds(1500);
// The machine is shared: each side runs this many times (3 unless
// --rounds says), alternating, and the median counts.
int g_rounds = 3;

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Forks a flooding camera; its port comes back through a pipe.
Child StartCamera(size_t frame_bytes) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    kivlab::camera::SimulatorOptions o;
    o.width = 64;
    o.height = 48;
    o.flood = true;
    o.frame_bytes = frame_bytes;
    o.event_every = std::chrono::milliseconds(0);
    o.heartbeat_every = std::chrono::milliseconds(0);
    kivlab::camera::CameraSimulator sim(o);
    // Start() gives a true value on failure. The child leaves through _exit, since a normal exit
    // would flush its copy of the parent's stdio buffer and could print the table header twice.
    if (sim.Start()) _exit(1);
    int port = sim.Port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    close(fds[1]);
    // The simulator serves from this process, so the process has to stay alive until StopCamera
    // kills it.
    pause();
    _exit(0);
  }
  // Without this close the parent would itself hold a write end, and the read below would block
  // forever if the child exited before sending its port. With it, that read returns 0 and the
  // benchmark aborts.
  close(fds[1]);
  Child c;
  c.pid = pid;
  if (read(fds[0], &c.port, sizeof c.port) != sizeof c.port) std::abort();
  close(fds[0]);
  return c;
}

// Reaping the child after the kill means that the camera for one frame size is gone before the
// next one is forked.
void StopCamera(const Child& c) {
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
}

long MinorFaults();
double CpuSeconds();
long ContextSwitches();

struct SocketResult {
  double mbps;
  double cpu_ms_per_gb;  // this process, user + system
};

// Reads the flood into one reused buffer without parsing any message, which gives the ceiling the
// session is compared with. The CPU figure starts before the dial, the throughput clock only after
// it.
SocketResult PlainSocketMBps(int port) {
  const long faults_before = MinorFaults();
  const double cpu_before = CpuSeconds();
  kiv::TcpDialer d;
  auto conn = d.DialContext(kiv::Scope::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) std::abort();
  std::vector<char> buf(1 << 20);
  size_t bytes = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRunFor) {
    auto r = (*conn)->Read(buf.data(), buf.size());
    if (!r.ok()) break;
    bytes += *r;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // CPU seconds become milliseconds and bytes become decimal GB: 1.5 s of CPU for 3e9 bytes is
  // 1500 / 3 = 500 ms per GB.
  const double cpu_ms_per_gb = (CpuSeconds() - cpu_before) * 1e3 / (bytes / 1e9);
  if (std::getenv("KIV_BENCH_VERBOSE")) {
    std::fprintf(stderr, "  socket: %zu bytes, %ld minor faults, %.0f CPU ms per GB\n", bytes,
                 MinorFaults() - faults_before, cpu_ms_per_gb);
  }
  return {bytes / secs / 1e6, cpu_ms_per_gb};
}

struct SessionResult {
  double mbps;           // bytes taken from Frames()
  double received_mbps;  // bytes the reader got off the socket, dropped frames included
  size_t frames;
  int64_t dropped;  // frames the camera numbered but we never took
  double cpu_ms_per_gb;  // this process, user + system, per GB taken
  double switches_per_frame;  // context switches of this process per frame taken
};

// Like the two functions below, this returns a total since the process started, over all its
// threads, so callers subtract an earlier reading. RUSAGE_SELF leaves the forked camera out.
long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

long ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Whole seconds and microseconds are summed apart: 1.2 s user and 0.9 s system give 1 + 0 +
  // 1100000 / 1e6 = 2.1.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Takes frames from a fresh Camera for kRunFor and uses the frame indices to work out how many the
// consumer missed. Only Data() bytes count, not message headers.
SessionResult SessionMBps(int port) {
  const long faults_before = MinorFaults();
  const double cpu_before = CpuSeconds();
  const long switches_before = ContextSwitches();
  auto cam = kiv::camera::Camera::New("camera", "127.0.0.1", port);
  if (cam->Connect()) std::abort();
  size_t bytes = 0, frames = 0;
  int64_t first = -1, last = -1;
  auto start = Clock::now();
  while (Clock::now() - start < kRunFor) {
    auto f = cam->Frames().Take();
    if (!f) break;
    bytes += (*f)->Data().size();
    if (first < 0) first = (*f)->Index();
    last = (*f)->Index();
    ++frames;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing comes after the elapsed time is taken but before the CPU and context switch readings,
  // so teardown counts in those two and not in MB/s.
  cam->Close();
  const double cpu_ms_per_gb = (CpuSeconds() - cpu_before) * 1e3 / (bytes / 1e9);
  const double switches = frames ? static_cast<double>(ContextSwitches() - switches_before) / frames : 0;
  if (std::getenv("KIV_BENCH_VERBOSE")) {
    std::fprintf(stderr, "  session: %zu frames, %ld minor faults, %.0f CPU ms per GB, %.2f context switches per frame\n",
                 frames, MinorFaults() - faults_before, cpu_ms_per_gb, switches);
  }
  // Indices are taken as consecutive: first 10 and last 109 make 100 numbered frames, and if 80 of
  // them were taken, 20 were dropped. The received rate then charges each numbered frame at the
  // mean size of those taken.
  const int64_t numbered = last - first + 1;
  const double frame_size = frames ? static_cast<double>(bytes) / frames : 0;
  return {bytes / secs / 1e6,   numbered * frame_size / secs / 1e6, frames, numbered - static_cast<int64_t>(frames),
          cpu_ms_per_gb, switches};
}

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is six characters long; stol skips the blanks after it and stops at the unit. A
    // status file without this line gives -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Returns the whole element, so the fields of a result all come from one round. An even count
// gives the upper middle: index 2 of 4. The vector must not be empty, which g_rounds >= 1 ensures,
// and it is a copy, so the caller's round order survives the sort.
template <class T, class Key>
T Median(std::vector<T> v, Key key) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read in pairs: an unknown flag is skipped with its value, and a last flag
  // without a value is ignored. A value that is no number reads as 0 and becomes 1 round.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) g_rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("%-8s %12s %13s %7s %14s %8s %8s %11s %11s %10s\n", "frame", "socket MB/s", "session MB/s", "ratio",
              "received MB/s", "frames", "dropped", "sock ms/GB", "sess ms/GB", "csw/frame");
  long rss_before_1mib = 0;
  // The small size must run first. Peak RSS never falls, so the growth caused by 1 MiB frames
  // shows only if nothing larger ran before the reading below.
  for (size_t size : {size_t{64} << 10, size_t{1} << 20}) {
    Child cam = StartCamera(size);
    if (size == (size_t{1} << 20)) rss_before_1mib = PeakRssKiB();
    std::vector<SocketResult> base;
    std::vector<SessionResult> sessions;
    std::vector<double> ratios;
    for (int i = 0; i < g_rounds; ++i) {
      base.push_back(PlainSocketMBps(cam.port));
      sessions.push_back(SessionMBps(cam.port));
      ratios.push_back(sessions.back().mbps / base.back().mbps);
    }
    StopCamera(cam);
    SocketResult b = Median(base, [](const SocketResult& r) { return r.mbps; });
    SessionResult s = Median(sessions, [](const SessionResult& r) { return r.mbps; });
    // CPU and context switch medians are chosen by their own keys, so they may come from other
    // rounds than the throughput in the same row.
    const double b_cpu = Median(base, [](const SocketResult& r) { return r.cpu_ms_per_gb; }).cpu_ms_per_gb;
    const double s_cpu = Median(sessions, [](const SessionResult& r) { return r.cpu_ms_per_gb; }).cpu_ms_per_gb;
    const double csw = Median(sessions, [](const SessionResult& r) { return r.switches_per_frame; }).switches_per_frame;
    std::printf("%-8s %12.0f %13.0f %7.2f %14.0f %8zu %8lld %11.0f %11.0f %10.2f\n", size == (64 << 10) ? "64 KiB" : "1 MiB",
                b.mbps, s.mbps, s.mbps / b.mbps, s.received_mbps, s.frames, static_cast<long long>(s.dropped), b_cpu,
                s_cpu, csw);
    // The table's ratio divides one median by the other; these ratios each compare two runs made
    // back to back, which shows how far the rounds scatter.
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-8s ratio of each round's pair, sorted:", "");
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf("\n");
  }
  std::printf("peak RSS: %ld KiB before streaming 1 MiB frames, %ld KiB after\n", rss_before_1mib, PeakRssKiB());
  return 0;
}
