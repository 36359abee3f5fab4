// Shared pieces of the end-to-end benchmarks: a `kiv-lab up` child with the
// options a benchmark needs, a process runner that times the moments a
// marker line appears on the child's streams and reports its peak RSS, and
// median/percentile tables.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivbench {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds from t0 to t1, negative if t1 is the earlier one.
inline double MsSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The build's bin/ directory: KIV_BIN_DIR, else the directory this program lives in.
inline std::string BinDir() {
  // An empty KIV_BIN_DIR counts as unset. If the link cannot be read either, the result is "bin",
  // relative to the working directory.
  if (const char* d = std::getenv("KIV_BIN_DIR"); d && *d) return d;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "bin" : self.parent_path().string();
}

// The text may appear anywhere in the stream, not only as a whole line.
struct Marker {
  int stream;  // 1 stdout, 2 stderr
  std::string text;
};

// A status of 127 can mean that the program could not be executed, and 137 (128 + 9) that it was
// killed, as on a timeout. It stays -1 if the pipes could not be made.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  double wall_ms = 0;
  long max_rss_kb = 0;
  std::string out, err;
  std::vector<std::optional<double>> marker_ms;  // when each marker first appeared
};

// Runs path with args in a clean environment plus env; times the whole
// process and the first appearance of each marker.
inline RunResult Run(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::vector<Marker>& markers = {},
                     int timeout_ms = 60000) {
  RunResult r;
  // One slot per marker, in the same order; a slot left empty means that the marker never
  // appeared.
  r.marker_ms.resize(markers.size());
  int out_pipe[2], err_pipe[2];
  // Close-on-exec removes the original pipe ends from the new program, while the dup2 copies on
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) return r;
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, so that vector must not change from here on.
  // Both arrays are built before the fork, which leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Taken before the fork, so process creation and exec count in the wall time and in each marker
  // time.
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // One deadline for the whole run: each poll waits only for what is left, so steady output does
  // not extend it.
  const auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Output and marker times gathered so far are kept when the child is killed.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
    const auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      // A hangup can be reported while data is still in the pipe, so it is handled by reading on;
      // the stream is closed only when read returns no data.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        for (size_t m = 0; m < markers.size(); ++m) {
          // The search covers all output so far, not just the new piece, so a marker split over
          // two reads is still found. Index 0 is stdout, hence i + 1 for the stream number. Only
          // the first sighting is recorded.
          if (!r.marker_ms[m] && markers[m].stream == i + 1 && sinks[i]->find(markers[m].text) != std::string::npos) {
            r.marker_ms[m] = MsSince(t0, now);
          }
        }
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Needed when the loop was left early; streams that reached their end are already -1.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  rusage ru{};
  ::wait4(pid, &ws, 0, &ru);
  // Read after the child is reaped, so its exit is part of the wall time. The usage from wait4
  // belongs to this child, whereas RUSAGE_CHILDREN would give the largest peak of all runs so far.
  r.wall_ms = MsSince(t0, Clock::now());
  r.max_rss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

struct LabOptions {
  int cameras = 1;
  int fps = 5;
  int width = 640;
  int height = 360;
};

// One `kiv-lab up` child for the benchmark's lifetime.
class Lab {
 public:
  // extra: more `kiv-lab up` flags.
  explicit Lab(const LabOptions& o, const std::vector<std::string>& extra = {}) {
    // mkdtemp writes the final name over the X's, so it needs a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/kiv-bench-lab.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string out = dir_ + "/lab.out";
    const std::string bin = BinDir() + "/kiv-lab";
    const std::string world = dir_ + "/world";
    std::vector<std::string> args_s = {bin,          "up",     "--dir",   world, "--cameras", std::to_string(o.cameras),
                                       "--fps",      std::to_string(o.fps), "--width", std::to_string(o.width),
                                       "--height",   std::to_string(o.height)};
    args_s.insert(args_s.end(), extra.begin(), extra.end());
    const auto t0 = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Output goes to a file, so the child cannot stall on a full pipe while the parent only
      // looks at it now and then.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    // 3000 tries with 10 ms sleeps make the 30 s limit, and also set the resolution of up_ms() to
    // about 10 ms. Until the child has created the file, the text is simply empty.
    for (int i = 0; i < 3000; ++i) {
      std::ifstream f(out);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      // Both newlines are required, so only a complete line of its own matches, not a half-written
      // one or the word inside a message.
      if (text.find("\nready\n") != std::string::npos) {
        up_ms_ = MsSince(t0, Clock::now());
        std::ifstream j(world + "/lab.json");
        // Parsing without exceptions turns a missing or malformed file into a discarded value,
        // which is reported through ok() and why(). The child still runs then, and the destructor
        // ends it.
        info_ = nlohmann::json::parse(j, nullptr, false);
        ok_ = !info_.is_discarded();
        if (!ok_) why_ = "lab.json unreadable";
        return;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        why_ = "kiv-lab up ended: " + text;
        // The child has been reaped here, so the destructor must not signal a pid that the system
        // may have given to another process.
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "kiv-lab up did not come up in 30 s";
  }
  ~Lab() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting for the child first means that it no longer writes into the directory when that is
      // removed. The error_code form keeps a failed removal from throwing out of the destructor.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The object owns a process and a directory; a copy would stop and remove them a second time.
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // The constructor reports failure only here, so check this before using the accessors that read
  // info_: they index it without checking that the keys exist.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const nlohmann::json& info() const { return info_; }
  const std::string& dir() const { return dir_; }
  double up_ms() const { return up_ms_; }
  // i must be below the number of cameras started; a const lookup past the end of the array is
  // undefined.
  std::string CameraIP(size_t i) const { return info_["cameras"][i]["ip"]; }
  std::string SimulatorAddr(size_t i) const { return info_["cameras"][i]["simulator"]; }
  std::string LoginServer() const { return info_["login_server"]; }
  std::string AuthKey() const { return info_["auth_key"]; }
  std::string CaFile() const { return info_["ca_file"]; }

  // Meant as the env argument of Run, which passes on nothing of the caller's own environment.
  std::map<std::string, std::string> ClientEnv(const std::string& home) const {
    return {{"HOME", home}, {"SSL_CERT_FILE", CaFile()}};
  }
  // Registration flags for a fresh client node; they go before the camera address.
  std::vector<std::string> NodeFlags(const std::string& state_dir, const std::string& hostname) const {
    return {"--login-server", LoginServer(), "--authkey",  AuthKey(),
            "--state-dir",    state_dir,     "--hostname", hostname, "--ephemeral"};
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  double up_ms_ = 0;
  std::string why_;
  std::string dir_;
  nlohmann::json info_;
};

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kiv-bench.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Only joins the names; nothing is created.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Stats {
  size_t n = 0;
  double median = 0, p90 = 0, min = 0, max = 0;
};

// Sorts its own copy. An empty input gives n = 0 and zeros throughout.
inline Stats Summarize(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Adding 0.999999 before truncating rounds up: for 25 values and q = 0.9, 22.5 becomes
  // 23.499999, so the 23rd smallest is taken. For 10 values, 9.0 stays at rank 9.
  auto at = [&](double q) {
    // nearest-rank percentile
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
    k = std::clamp<size_t>(k, 1, v.size());
    return v[k - 1];
  };
  // An even count averages the two middle values: 1, 2, 4, 9 give 3.
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p90 = at(0.9);
  s.min = v.front();
  s.max = v.back();
  return s;
}

inline void PrintHeader() {
  std::printf("%-52s %5s %10s %10s %10s %10s\n", "measurement", "n", "median", "p90", "min", "max");
}

// A number of 8 columns and a unit of 2 fill the header's 10, so a longer unit shifts the row.
inline void PrintRow(const std::string& name, const Stats& s, const char* unit = "ms") {
  std::printf("%-52s %5zu %8.2f%-2s %8.2f%-2s %8.2f%-2s %8.2f%-2s\n", name.c_str(), s.n, s.median, unit, s.p90, unit,
              s.min, unit, s.max, unit);
}

// Repeats until n runs or the time budget is spent (at least two runs).
template <typename F>
void Repeat(int n, std::chrono::seconds budget, F&& f) {
  const auto end = Clock::now() + budget;
  for (int i = 0; i < n; ++i) {
    // The budget is checked only before a run and never cuts one short. With 10 s and runs of 6 s,
    // the first two end at 12 s and no third starts. An n below 2 still limits the count.
    if (i >= 2 && Clock::now() > end) break;
    f(i);
  }
}

}  // namespace kivbench
