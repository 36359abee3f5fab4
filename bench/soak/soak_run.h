// Load and soak of the bridge without the mesh: camera simulators on
// 127.0.0.2.. (in a child process), one webui::Server dialling them over plain TCP,
// MJPEG viewers that leave abruptly (some with a reset) and come back, and
// API clients at a fixed request rate. Used by the soak program (long runs)
// and by the test suite (a short run).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/simulator.h"
#include "webui/server.h"

namespace kiv::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SoakOptions {
  int cameras = 10;
  int viewers = 100;         // MJPEG streams open at once
  int api_workers = 16;      // keep-alive API clients
  int api_rate = 1200;       // requests a second over all API clients
  std::chrono::seconds duration{10};
  int fps = 10;              // per camera
  int watchers = 2;          // viewers of the first camera that stay the whole run
  bool quiet = true;
};

struct SoakReport {
  int cameras = 0;
  long streams_opened = 0;     // viewer connections that got the stream head
  long stream_parts = 0;       // "--frame" boundaries seen by viewers
  long stream_bytes = 0;
  long api_requests = 0;
  long api_failures = 0;       // no answer, or a status nobody expects
  double api_per_second = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  long rss_start_kb = 0, rss_peak_kb = 0, rss_quarter_kb = 0, rss_end_kb = 0;
  std::vector<long> rss_tenths_kb;  // at each tenth of the run
  int threads_before = 0, threads_after = 0;
  int fds_before = 0, fds_after = 0;
  size_t open_connections_after = 0;
  size_t camera_connects = 0;  // sessions the cameras saw opened in all
  std::string error;           // set when the run could not be set up
  std::vector<std::string> failed;  // the first few failed requests, for the report
  // The first camera's rate over the run (frames its session received a
  // second) and the parts a second each of its watchers got meanwhile.
  double camera_fps = 0;
  std::vector<double> watcher_fps;
};

inline long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

inline int CountDir(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

namespace detail {

inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Closes so that the bridge sees a reset (no FIN): a viewer that vanishes.
inline void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

inline bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads into buf until it holds at least n bytes or the deadline passes.
inline bool Fill(int fd, std::string& buf, size_t n, Clock::time_point deadline) {
  char tmp[65536];
  while (buf.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
  return true;
}

// One whole reply off a keep-alive connection; its status, or 0.
inline int ReadReply(int fd, std::string& buf, Clock::time_point deadline) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(fd, buf, buf.size() + 1, deadline)) return 0;
  }
  std::string head = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  int status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    size_t len = std::stoul(lower.substr(cl + 17));
    if (!Fill(fd, buf, len, deadline)) return 0;
    buf.erase(0, len);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        if (!Fill(fd, buf, buf.size() + 1, deadline)) return 0;
      }
      size_t len = std::stoul(buf.substr(0, nl), nullptr, 16);
      if (!Fill(fd, buf, nl + 2 + len + 2, deadline)) return 0;
      buf.erase(0, nl + 2 + len + 2);
      if (len == 0) break;
    }
  }
  return status;
}

// The X-Frame-Index of a camera's latest frame through the bridge, or -1.
inline long FrameIndex(int port, const std::string& ip) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  std::string buf;
  SendAll(fd, fmt::format("GET /api/frame?camera={} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", ip));
  const auto deadline = Clock::now() + 10s;
  while (buf.find("\r\n\r\n") == std::string::npos && Fill(fd, buf, buf.size() + 1, deadline)) {
  }
  ::close(fd);
  std::string lower = buf.substr(0, buf.find("\r\n\r\n"));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\nx-frame-index:");
  return at == std::string::npos ? -1 : std::atol(lower.c_str() + at + 16);
}

}  // namespace detail

inline SoakReport RunSoak(const SoakOptions& o) {
  SoakReport rep;
  rep.cameras = o.cameras;
  // The cameras run in a child process, so that this process's memory,
  // threads and descriptors are the bridge's (and the load's) alone. It
  // reports its port, then, when `control` closes, how many sessions the
  // cameras accepted in all.
  int to_parent[2], control[2];
  if (::pipe2(to_parent, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
    rep.error = "pipe";
    return rep;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(control[1]);
    std::vector<std::unique_ptr<kivlab::camera::CameraSimulator>> sims;
    int port = 0;
    for (int k = 0; k < o.cameras; ++k) {
      kivlab::camera::SimulatorOptions so;
      so.listen = fmt::format("127.0.0.{}:{}", k + 2, port);
      so.width = 320;
      so.height = 180;
      so.fps = o.fps;
      so.event_every = 0ms;
      so.camera_id = fmt::format("soak-{:04d}", k);
      auto sim = std::make_unique<kivlab::camera::CameraSimulator>(so);
      if (sim->Start()) ::_exit(1);
      port = sim->Port();
      sims.push_back(std::move(sim));
    }
    std::string line = std::to_string(port) + "\n";
    if (::write(to_parent[1], line.data(), line.size()) < 0) ::_exit(1);
    char c;
    while (::read(control[0], &c, 1) > 0) {
    }
    size_t accepted = 0;
    for (auto& sim : sims) accepted += sim->ClientsAccepted();
    line = std::to_string(accepted) + "\n";
    if (::write(to_parent[1], line.data(), line.size()) < 0) ::_exit(1);
    for (auto& sim : sims) sim->Stop();
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(control[0]);
  auto read_line = [&]() -> long {
    std::string text;
    char c;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? -1 : std::stol(text);
  };
  auto end_child = [&]() -> long {
    ::close(control[1]);
    long accepted = read_line();
    ::close(to_parent[0]);
    ::waitpid(child, nullptr, 0);
    return accepted;
  };
  const long port_read = read_line();
  if (port_read <= 0) {
    end_child();
    rep.error = "cameras did not start";
    return rep;
  }
  const int cam_port = static_cast<int>(port_read);
  std::vector<std::string> ips;
  for (int k = 0; k < o.cameras; ++k) ips.push_back(fmt::format("127.0.0.{}", k + 2));

  webui::Tuning t;
  t.listen_host = "127.0.0.1";
  t.stream_repeat = 1s;
  auto server = webui::Server::New(webui::Config{.port = 0, .camera_ip = "", .camera_port = cam_port, .registry = nullptr, .dialer = nullptr}, t);
  if (Error e = server->Listen()) {
    rep.error = "bridge: " + e.message();
    return rep;
  }
  const int port = server->BoundPort();
  std::thread serving([&] { server->Serve(); });

  // Warm up: one session per camera, each with a first frame (before it
  // /api/frame answers 503), then the baseline of threads and fds.
  for (const auto& ip : ips) {
    for (int tries = 0; tries < 100; ++tries) {
      int fd = detail::Dial(port);
      std::string buf;
      detail::SendAll(fd, fmt::format("GET /api/frame?camera={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ip));
      int status = detail::ReadReply(fd, buf, Clock::now() + 10s);
      ::close(fd);
      if (status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  for (int i = 0; i < 500 && server->OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  rep.threads_before = CountDir("/proc/self/task");
  rep.fds_before = CountDir("/proc/self/fd");
  rep.rss_start_kb = RssKb();

  std::atomic<bool> stop{false};
  std::atomic<long> streams{0}, parts{0}, bytes{0}, requests{0}, failures{0};
  std::mutex lat_mu;
  std::vector<double> latencies;
  std::vector<std::string> failed;
  std::vector<std::thread> threads;

  for (int v = 0; v < o.viewers; ++v) {
    threads.emplace_back([&, v] {
      std::mt19937 rng(static_cast<unsigned>(v) * 7919u + 1);
      while (!stop) {
        int fd = detail::Dial(port);
        if (fd < 0) continue;
        const std::string& ip = ips[static_cast<size_t>(v) % ips.size()];
        detail::SendAll(fd, fmt::format("GET /api/stream?camera={} HTTP/1.1\r\nHost: localhost\r\n\r\n", ip));
        auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 2500)(rng));
        std::string buf;
        bool head = false;
        char tmp[65536];
        while (!stop && Clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
          if (r <= 0) break;
          bytes += r;
          std::string_view chunk(tmp, static_cast<size_t>(r));
          if (!head) {
            buf.append(chunk);
            if (buf.find("\r\n\r\n") != std::string::npos) {
              head = true;
              ++streams;
            }
          }
          for (size_t at = chunk.find("--frame"); at != std::string_view::npos; at = chunk.find("--frame", at + 1)) {
            ++parts;
          }
        }
        // Leave: mostly a reset, sometimes an orderly close, now and then
        // halfway through a part.
        if (rng() % 4 == 0) {
          ::close(fd);
        } else {
          detail::Abort(fd);
        }
      }
    });
  }

  // Watchers: viewers of the first camera that stay for the whole run and
  // count the parts they get, against the frames the camera sends.
  std::vector<std::unique_ptr<std::atomic<long>>> watched;
  for (int w = 0; w < o.watchers; ++w) {
    watched.push_back(std::make_unique<std::atomic<long>>(0));
    threads.emplace_back([&, counter = watched.back().get()] {
      int fd = detail::Dial(port);
      if (fd < 0) return;
      detail::SendAll(fd, fmt::format("GET /api/stream?camera={} HTTP/1.1\r\nHost: localhost\r\n\r\n", ips[0]));
      const std::string_view boundary = "--frameboundary";
      std::string carry;  // the end of the last read, for a boundary split across reads
      char tmp[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) break;
        carry.append(tmp, static_cast<size_t>(r));
        for (size_t at = carry.find(boundary); at != std::string::npos; at = carry.find(boundary, at + 1)) ++*counter;
        carry.erase(0, carry.size() - std::min(carry.size(), boundary.size() - 1));
      }
      ::close(fd);
    });
  }
  // Both watchers have their first part before the count starts.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (auto& c : watched) all = all && c->load() > 0;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<long> watched_start;
  for (auto& c : watched) watched_start.push_back(c->load());
  const long index_start = detail::FrameIndex(port, ips[0]);

  const auto started = Clock::now();
  for (int w = 0; w < o.api_workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 104729u + 3);
      const auto interval = std::chrono::nanoseconds(1000000000LL * o.api_workers / std::max(1, o.api_rate));
      auto next = Clock::now();
      int fd = -1;
      std::string buf;
      // Room for the whole run up front, so the figures measure the bridge
      // and not this vector growing.
      std::vector<double> mine(static_cast<size_t>(o.api_rate / std::max(1, o.api_workers) + 1) *
                               static_cast<size_t>(o.duration.count() + 2));
      size_t taken = 0;
      long n = 0;
      while (!stop) {
        next += interval;
        std::this_thread::sleep_until(next);
        if (fd < 0) {
          fd = detail::Dial(port);
          buf.clear();
          if (fd < 0) {
            ++failures;
            continue;
          }
        }
        const std::string& ip = ips[rng() % ips.size()];
        std::string req;
        int want = 200;
        switch (rng() % 8) {
          case 0: req = fmt::format("GET /api/status?camera={} HTTP/1.1\r\nHost: localhost\r\n\r\n", ip); break;
          case 1: case 2: req = fmt::format("GET /api/frame?camera={} HTTP/1.1\r\nHost: localhost\r\n\r\n", ip); break;
          case 3: req = "GET /api/cameras HTTP/1.1\r\nHost: localhost\r\n\r\n"; break;
          case 4: {
            std::string body = fmt::format("{{\"quality\":{}}}", 50 + rng() % 40);
            req = fmt::format("POST /api/set-quality?camera={} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n{}",
                              ip, body.size(), body);
            break;
          }
          case 5: req = "GET /api/nope HTTP/1.1\r\nHost: localhost\r\n\r\n"; want = 404; break;
          case 6: req = "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n"; want = 403; break;
          default: req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"; break;
        }
        auto t0 = Clock::now();
        int status = detail::SendAll(fd, req) ? detail::ReadReply(fd, buf, t0 + 10s) : 0;
        if (taken < mine.size()) mine[taken++] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++requests;
        if (status != want) {
          ++failures;
          std::lock_guard lock(lat_mu);
          if (failed.size() < 5) failed.push_back(fmt::format("{} -> {}", req.substr(0, req.find('\r')), status));
        }
        // Every so often the client vanishes mid-conversation.
        if (status == 0 || ++n % 50 == 0) {
          if (rng() % 2) {
            detail::Abort(fd);
          } else {
            ::close(fd);
          }
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(lat_mu);
      latencies.insert(latencies.end(), mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(taken));
    });
  }

  // RSS is sampled while the load runs.
  const auto quarter = started + o.duration / 4;
  bool quarter_taken = false;
  while (Clock::now() < started + o.duration) {
    std::this_thread::sleep_for(200ms);
    long rss = RssKb();
    rep.rss_peak_kb = std::max(rep.rss_peak_kb, rss);
    if (Clock::now() >= started + o.duration * (rep.rss_tenths_kb.size() + 1) / 10) rep.rss_tenths_kb.push_back(rss);
    if (!quarter_taken && Clock::now() >= quarter) {
      rep.rss_quarter_kb = rss;
      quarter_taken = true;
    }
  }
  rep.rss_end_kb = RssKb();
  const long index_end = detail::FrameIndex(port, ips[0]);
  const double watched_secs = std::chrono::duration<double>(Clock::now() - started).count();
  for (size_t w = 0; w < watched.size(); ++w) {
    rep.watcher_fps.push_back(static_cast<double>(watched[w]->load() - watched_start[w]) / watched_secs);
  }
  if (index_start > 0 && index_end > 0) rep.camera_fps = static_cast<double>(index_end - index_start) / watched_secs;
  stop = true;
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  threads.clear();

  // Everything the load opened must go away again.
  for (int i = 0; i < 1000 && server->OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 300; ++i) {
    if (CountDir("/proc/self/task") <= rep.threads_before && CountDir("/proc/self/fd") <= rep.fds_before) break;
    std::this_thread::sleep_for(10ms);
  }
  rep.open_connections_after = server->OpenConnections();
  rep.threads_after = CountDir("/proc/self/task");
  rep.fds_after = CountDir("/proc/self/fd");

  rep.streams_opened = streams;
  rep.stream_parts = parts;
  rep.stream_bytes = bytes;
  rep.api_requests = requests;
  rep.api_failures = failures;
  rep.failed = failed;
  rep.api_per_second = static_cast<double>(requests) / secs;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    rep.p50_ms = latencies[latencies.size() / 2];
    rep.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    rep.max_ms = latencies.back();
  }
  server->Shutdown();
  serving.join();
  long accepted = end_child();
  rep.camera_connects = accepted < 0 ? 0 : static_cast<size_t>(accepted);
  return rep;
}

inline std::string Describe(const SoakReport& r, const SoakOptions& o) {
  return fmt::format(
      "cameras {} viewers {} api-workers {} duration {} s\n"
      "streams opened {} (parts {}, {:.1f} MB)\n"
      "api requests {} ({:.0f}/s), failures {}, latency p50 {:.2f} ms p99 {:.2f} ms max {:.2f} ms\n"
      "rss start {} KB, at 1/4 {} KB, end {} KB, peak {} KB\n"
      "rss by tenths (KB): {}\n"
      "threads before {} after {}; fds before {} after {}; open connections after {}; camera sessions opened {}\n"
      "first camera {:.2f} frames/s; its watchers got {:.2f} parts/s\n",
      r.cameras, o.viewers, o.api_workers, o.duration.count(), r.streams_opened, r.stream_parts,
      static_cast<double>(r.stream_bytes) / 1e6, r.api_requests, r.api_per_second, r.api_failures, r.p50_ms, r.p99_ms,
      r.max_ms, r.rss_start_kb, r.rss_quarter_kb, r.rss_end_kb, r.rss_peak_kb, fmt::join(r.rss_tenths_kb, " "),
      r.threads_before, r.threads_after,
      r.fds_before, r.fds_after, r.open_connections_after, r.camera_connects, r.camera_fps,
      fmt::join(r.watcher_fps, " and "));
}

}  // namespace kiv::soak
