// Pieces for fault tests: background processes of the lab that a test can
// kill and restart, and a lab tailnet whose camera nodes forward to them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "../e2e/lab.h"
#include "support/child_guard.h"
#include "support/free_port.h"

namespace kiv::faults {

using e2e::BinDir;
using e2e::RunOptions;
using e2e::RunProgram;
using e2e::RunResult;
using e2e::TempDir;
using e2e::WithoutTimes;

using test::FreePort;
using test::WaitUntilListening;

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A child process in its own process group whose output goes to a file; it
// ends with this object, or with the test program when that dies first.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (::getpid() == owner_) Kill(SIGKILL);
  }

  // Starts bin with args; waits (up to timeout) until the output file holds
  // `ready` and gives the output so far, or nullopt when it never came.
  std::optional<std::string> Start(const std::vector<std::string>& args, const std::string& out_file,
                                   const std::string& ready, int timeout_ms = 30000) {
    Kill(SIGKILL);
    out_ = out_file;
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = test::ForkTiedChild();
    if (pid_ == 0) {
      int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      std::string text = ReadAll(out_file);
      if (text.find(ready) != std::string::npos) return text;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // Sends sig to the process group and waits; the wait status, or -1 when
  // nothing runs. What has not ended after a grace period is killed.
  int Kill(int sig) {
    if (pid_ <= 0) return -1;
    const int st = test::EndChildGroup(pid_, sig, std::chrono::milliseconds(10000));
    pid_ = -1;
    return st;
  }
  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadAll(out_); }

 private:
  pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  std::string out_;
};

// `kiv-lab camera` with fault flags on a fixed loopback port.
inline std::unique_ptr<Background> StartCamera(const std::string& dir, const std::string& name, int port,
                                               const std::vector<std::string>& flags) {
  std::vector<std::string> args = {BinDir() + "/kiv-lab", "camera", "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--fps", "10", "--event-every-ms", "0"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto b = std::make_unique<Background>();
  if (!b->Start(args, dir + "/" + name + ".out", "127.0.0.1:")) return nullptr;
  return b;
}

// One lab tailnet for the whole test program, made on first use and ended
// with the program. W starts it from its constructor with StartLab.
template <class W>
class LabWorld {
 public:
  static W& Get() {
    static W w;
    return w;
  }
  bool ok() const { return !info.is_null(); }

  TempDir dir;
  Background up;
  nlohmann::json info;  // the lab's lab.json; null until it is up

 protected:
  // `kiv-lab up` in dir/world with the flags given; true once it is ready
  // and its lab.json is read.
  bool StartLab(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {BinDir() + "/kiv-lab", "up", "--dir", dir / "world"};
    args.insert(args.end(), flags.begin(), flags.end());
    if (!up.Start(args, dir / "up.out", "\nready\n")) return false;
    info = nlohmann::json::parse(ReadAll(dir / "world/lab.json"), nullptr, false);
    if (info.is_discarded()) info = nullptr;
    return ok();
  }
};

}  // namespace kiv::faults
