// End-to-end fixture: a whole local tailnet (`kiv-lab up`) started once per
// test program, and a runner for the real kiv-client binary with the
// environment, standard input and working directory a test chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_guard.h"
#include "support/run_program.h"

namespace kiv::e2e {

using test::RunResult;

struct RunOptions {
  std::map<std::string, std::string> env;  // added to a clean environment
  std::string input;                       // standard input
  std::string cwd;
  int timeout_ms = 60000;
};

inline std::string BinDir() {
  const char* d = std::getenv("KIV_BIN_DIR");
  return d ? d : "bin";
}

// Runs path in a clean environment: PATH, TZ=UTC, HOME (a directory that
// does not exist unless the test sets one) and the test's variables.
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& o = {}) {
  test::RunOptions t;
  t.inherit_env = false;
  t.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"TZ", "UTC"}};
  for (const auto& [k, v] : o.env) t.env[k] = v;
  t.input = o.input;
  t.cwd = o.cwd;
  t.timeout_ms = o.timeout_ms;
  return test::RunProgram(path, args, t);
}

// Log lines begin with "HH:MM:SS "; this drops that stamp from every line.
inline std::string WithoutTimes(const std::string& log) {
  std::string out;
  size_t i = 0;
  while (i < log.size()) {
    size_t nl = log.find('\n', i);
    std::string line = log.substr(i, nl == std::string::npos ? std::string::npos : nl - i + 1);
    if (line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line = line.substr(9);
    out += line;
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return out;
}

// One `kiv-lab up` for the whole test program, ended when the program exits
// (and killed with it when the program dies).
class Lab {
 public:
  static Lab& Get() {
    static Lab lab;
    return lab;
  }
  // Extra `kiv-lab up` flags; a test program sets them before the first Get.
  static std::vector<std::string>& ExtraArgs() {
    static std::vector<std::string> args;
    return args;
  }
  pid_t pid() const { return pid_; }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const nlohmann::json& info() const { return info_; }
  std::string Camera(size_t i) const { return info_["cameras"][i]["ip"]; }
  const std::string& dir() const { return dir_; }

  // The environment a client needs to trust the lab and reach its servers.
  std::map<std::string, std::string> Env(const std::string& home) const {
    return {{"HOME", home}, {"SSL_CERT_FILE", info_["ca_file"]}};
  }
  // The manual registration flags for this lab.
  std::vector<std::string> NodeFlags(const std::string& state_dir) const {
    return {"--login-server", info_["login_server"], "--authkey", info_["auth_key"], "--state-dir", state_dir,
            "--hostname", "e2e-client", "--ephemeral"};
  }

  ~Lab() {
    // A forked copy of the test program that exits normally must not end
    // the lab of its parent.
    if (::getpid() != owner_) return;
    test::EndChildGroup(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  Lab() {
    char tmpl[] = "/tmp/kiv-e2e-lab.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string out = dir_ + "/lab.out";
    const std::string bin = BinDir() + "/kiv-lab";
    const std::string world = dir_ + "/world";
    pid_ = test::ForkTiedChild();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> args = {bin, "up", "--dir", world, "--cameras", "3", "--fps", "10"};
      for (const auto& a : ExtraArgs()) args.push_back(a);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      std::ifstream f(out);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      if (text.find("\nready\n") != std::string::npos) {
        std::ifstream j(dir_ + "/world/lab.json");
        info_ = nlohmann::json::parse(j, nullptr, false);
        ok_ = !info_.is_discarded();
        if (!ok_) why_ = "lab.json unreadable";
        return;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        why_ = "kiv-lab up ended: " + text;
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = "kiv-lab up did not come up in 30 s";
  }

  pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string why_;
  std::string dir_;
  nlohmann::json info_;
};

// A fresh temporary directory per test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kiv-e2e.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kiv::e2e
