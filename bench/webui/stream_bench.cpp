// MJPEG streaming through the bridge against reading the same camera
// sessions directly, in one run. N simulated cameras (another process) push
// 256 KiB frames as fast as their connections take them; in the session phase
// this process takes the frames off each session's queue, in the bridge phase
// one MJPEG viewer per camera (a third process) reads the bridge's stream.
// Reports delivered MB/s, this process's CPU per delivered MB, the ratio of
// the two phases and the peak resident memory while the streams run.
//
//   bench_webui_stream [--seconds S] [--counts 1,10,100] [--fps F]
//
// Without --fps the cameras flood; with it each pushes F frames a second,
// as a real camera does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/session.h"
#include "camera/simulator.h"
#include "common/log.h"
#include "webui/server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFrameBytes = 256 * 1024;

std::string CameraAddress(int k) { return fmt::format("127.0.0.{}", k + 1); }

// --- child roles --------------------------------------------------------

// Runs n flooding cameras on 127.0.0.1..n at one port; prints the port and
// waits for standard input to close.
int RunCameras(int n, int fps) {
  std::vector<std::unique_ptr<kivlab::camera::CameraSimulator>> cams;
  int port = 0;
  for (int k = 0; k < n; ++k) {
    kivlab::camera::SimulatorOptions o;
    o.listen = fmt::format("{}:{}", CameraAddress(k), port);
    o.width = 320;
    o.height = 180;
    o.flood = fps == 0;
    if (fps > 0) o.fps = fps;
    o.frame_bytes = kFrameBytes;
    o.event_every = 0ms;
    o.heartbeat_every = 0ms;
    auto cam = std::make_unique<kivlab::camera::CameraSimulator>(o);
    if (auto err = cam->Start()) {
      fmt::print(stderr, "camera {}: {}\n", k, err.message());
      return 1;
    }
    port = cam->Port();
    cams.push_back(std::move(cam));
  }
  fmt::print("PORT {}\n", port);
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  for (auto& c : cams) c->Stop();
  return 0;
}

// n viewers of the bridge's stream; counts the bytes read between warm-up
// and warm-up + seconds, and prints the total.
int RunViewers(int bridge_port, int n, double warmup, double seconds) {
  std::atomic<uint64_t> counted{0};
  auto start = Clock::now();
  auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(bridge_port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      std::string req = fmt::format("GET /api/stream?camera={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                    CameraAddress(k), bridge_port);
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      // One blocking recv per read, as the session phase's consumers take
      // frames with one call each; the timeout only lets the loop see the
      // end of the measurement.
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<char> buf(1 << 20);
      uint64_t mine = 0;
      while (Clock::now() < until) {
        ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got <= 0) break;
        if (Clock::now() >= from) mine += static_cast<uint64_t>(got);
      }
      counted += mine;
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  fmt::print("BYTES {}\n", counted.load());
  return 0;
}

// --- the measuring process ------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child Spawn(const std::vector<std::string>& args) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, from[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, to[1]);
  posix_spawn_file_actions_addclose(&fa, from[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  ::fcntl(to[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(from[0], F_SETFD, FD_CLOEXEC);
  c.in = to[1];
  c.out = from[0];
  return c;
}

// Reads "KEY value" from the child's output.
uint64_t ReadValue(const Child& c, const std::string& key) {
  std::string line;
  char ch;
  while (::read(c.out, &ch, 1) == 1) {
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    if (line.rfind(key + " ", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    line.clear();
  }
  std::abort();
}

void Finish(Child& c) {
  ::close(c.in);
  ::close(c.out);
  int status;
  ::waitpid(c.pid, &status, 0);
}

// User + system seconds of another process so far (its threads included).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime and stime are fields 14 and 15.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long v;
      status >> v;
      return v;
    }
  }
  return 0;
}

// Bytes this process has read through read/readv so far (/proc/self/io
// "rchar"): the sessions' readers, which read with readv, and nothing else
// of the phase (the bridge reads requests with recv).
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  while (io >> key) {
    if (key == "rchar:") {
      uint64_t v = 0;
      io >> v;
      return v;
    }
  }
  return 0;
}

struct Phase {
  double mb_per_s = 0;
  // What the sessions read off the cameras, per MB delivered: the rest of
  // it was dropped from queues nobody took it from in time.
  double read_per_delivered = 0;
  double cpu_ms_per_mb = 0;
  // Every process of the phase (cameras, this one, viewers) per MB.
  double all_cpu_ms_per_mb = 0;
  long peak_rss_kib = 0;
};

// Samples RSS until told to stop.
class RssWatch {
 public:
  RssWatch()
      : t_([this] {
          while (!stop_) {
            long r = RssKiB();
            if (r > peak_) peak_ = r;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  long Stop() {
    stop_ = true;
    t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

Phase SessionPhase(int n, pid_t cameras, int camera_port, double warmup, double seconds) {
  std::vector<std::shared_ptr<kiv::camera::Camera>> sessions;
  for (int k = 0; k < n; ++k) {
    auto s = kiv::camera::Camera::New("camera", CameraAddress(k), camera_port);
    if (auto err = s->Connect()) {
      fmt::print(stderr, "session {}: {}\n", k, err.message());
      std::exit(1);
    }
    sessions.push_back(s);
  }
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> consumers;
  for (auto& s : sessions) {
    consumers.emplace_back([&, s] {
      while (!stop) {
        auto f = s->Frames().TakeFor(100ms);
        if (f && counting) bytes += (*f)->Data().size();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  RssWatch rss;
  double cpu0 = CpuSeconds();
  double cam_cpu0 = ProcessCpuSeconds(cameras);
  const uint64_t read0 = BytesRead();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  const uint64_t read = BytesRead() - read0;
  double cpu = CpuSeconds() - cpu0;
  double cam_cpu = ProcessCpuSeconds(cameras) - cam_cpu0;
  Phase p;
  p.peak_rss_kib = rss.Stop();
  stop = true;
  for (auto& t : consumers) t.join();
  for (auto& s : sessions) s->Close();
  double mb = static_cast<double>(bytes.load()) / 1e6;
  p.mb_per_s = mb / seconds;
  p.read_per_delivered = mb > 0 ? static_cast<double>(read) / 1e6 / mb : 0;
  p.cpu_ms_per_mb = mb > 0 ? cpu * 1000 / mb : 0;
  p.all_cpu_ms_per_mb = mb > 0 ? (cpu + cam_cpu) * 1000 / mb : 0;
  return p;
}

Phase BridgePhase(int n, pid_t cameras, int camera_port, double warmup, double seconds) {
  kiv::webui::Config cfg;
  cfg.camera_port = camera_port;
  kiv::webui::Tuning tuning;
  tuning.listen_host = "127.0.0.1";
  auto server = kiv::webui::Server::New(cfg, tuning);
  if (auto err = server->Listen()) {
    fmt::print(stderr, "bridge: {}\n", err.message());
    std::exit(1);
  }
  std::thread serving([&] { (void)server->Serve(); });
  Child viewers = Spawn({"bench", "--role", "viewers", std::to_string(server->BoundPort()), std::to_string(n),
                         std::to_string(warmup), std::to_string(seconds)});
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  RssWatch rss;
  double cpu0 = CpuSeconds();
  double cam_cpu0 = ProcessCpuSeconds(cameras);
  double viewer_cpu0 = ProcessCpuSeconds(viewers.pid);
  const uint64_t read0 = BytesRead();
  // The viewers stop counting `seconds` after their warm-up, which ends
  // about when ours does.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t read = BytesRead() - read0;
  double cpu = CpuSeconds() - cpu0;
  double cam_cpu = ProcessCpuSeconds(cameras) - cam_cpu0;
  double viewer_cpu = ProcessCpuSeconds(viewers.pid) - viewer_cpu0;
  uint64_t bytes = ReadValue(viewers, "BYTES");
  Phase p;
  p.peak_rss_kib = rss.Stop();
  Finish(viewers);
  server->Shutdown();
  serving.join();
  double mb = static_cast<double>(bytes) / 1e6;
  p.mb_per_s = mb / seconds;
  p.read_per_delivered = mb > 0 ? static_cast<double>(read) / 1e6 / mb : 0;
  p.cpu_ms_per_mb = mb > 0 ? cpu * 1000 / mb : 0;
  p.all_cpu_ms_per_mb = mb > 0 ? (cpu + cam_cpu + viewer_cpu) * 1000 / mb : 0;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--role") {
    if (args[1] == "cameras") return RunCameras(std::stoi(args[2]), std::stoi(args[3]));
    if (args[1] == "viewers") {
      return RunViewers(std::stoi(args[2]), std::stoi(args[3]), std::stod(args[4]), std::stod(args[5]));
    }
    return 2;
  }
  double seconds = 3;
  int fps = 0;  // 0: as fast as the connection takes them
  std::vector<int> counts = {1, 10, 100};
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") seconds = std::stod(args[i + 1]);
    if (args[i] == "--fps") fps = std::stoi(args[i + 1]);
    if (args[i] == "--counts") {
      counts.clear();
      std::string s = args[i + 1];
      for (size_t pos = 0; pos < s.size();) {
        size_t comma = s.find(',', pos);
        counts.push_back(std::stoi(s.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
  }
  std::string quiet;
  kiv::log::SetSinkForTest(&quiet);  // connect lines would drown the table
  const double warmup = 1.0;
  fmt::print("cameras push 256 KiB frames {}\n", fps ? fmt::format("at {} a second", fps) : "as fast as they can");
  fmt::print("CPU ms/MB: this process; all: with the cameras' (and the viewers') processes\n");
  fmt::print("read/MB: MB the sessions read off the cameras per MB delivered (the rest was dropped)\n");
  fmt::print("{:>5} | {:>12} {:>9} {:>9} {:>7} | {:>12} {:>9} {:>9} {:>7} | {:>6} | {:>10} {:>10}\n", "N",
             "session MB/s", "CPU ms/MB", "all", "read/MB", "bridge MB/s", "CPU ms/MB", "all", "read/MB", "ratio",
             "RSS sess", "RSS bridge");
  for (int n : counts) {
    Child cams = Spawn({"bench", "--role", "cameras", std::to_string(n), std::to_string(fps)});
    int port = static_cast<int>(ReadValue(cams, "PORT"));
    Phase s = SessionPhase(n, cams.pid, port, warmup, seconds);
    std::this_thread::sleep_for(200ms);
    Phase b = BridgePhase(n, cams.pid, port, warmup, seconds);
    Finish(cams);
    fmt::print(
        "{:>5} | {:>12.1f} {:>9.3f} {:>9.3f} {:>7.2f} | {:>12.1f} {:>9.3f} {:>9.3f} {:>7.2f} | {:>5.2f}x | {:>7} MiB {:>7} "
        "MiB\n",
        n, s.mb_per_s, s.cpu_ms_per_mb, s.all_cpu_ms_per_mb, s.read_per_delivered, b.mb_per_s, b.cpu_ms_per_mb,
        b.all_cpu_ms_per_mb, b.read_per_delivered, s.mb_per_s > 0 ? b.mb_per_s / s.mb_per_s : 0,
        s.peak_rss_kib / 1024, b.peak_rss_kib / 1024);
    std::fflush(stdout);
  }
  return 0;
}
