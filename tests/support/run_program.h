// Runs a program as a child process with the standard input, environment
// and working directory a test chooses, and collects both output streams and
// how it ended. Shared by every test that checks a binary from the outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_guard.h"

namespace kiv::test {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  // Start from this process's environment, or from an empty one.
  bool inherit_env = true;
  // Variables to set; a nullopt value unsets one.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // standard input
  std::string cwd;    // empty: this process's
  int timeout_ms = 60000;
  // Standard output on a pseudo-terminal in raw mode (no line-end
  // translation), so the child sees a terminal; out holds what it wrote.
  bool out_terminal = false;
};

inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& o = {}) {
  RunResult r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) return r;
  if (o.out_terminal) {
    // out_pipe[0] is the terminal's master side, out_pipe[1] what the child writes to.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, &raw, nullptr) != 0) return r;
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out_pipe, O_CLOEXEC)) {
    return r;
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ForkTiedChild();
  if (pid == 0) {
    if (!o.inherit_env) ::clearenv();
    for (const auto& [k, v] : o.env) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is small; a child that does not read it gets EPIPE, not us.
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in_pipe[1], o.input.data(), o.input.size());
  }
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      r.err += "\n[killed after timeout]";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {  // end of file, or EIO from a terminal whose other side is closed
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.status = 128 + WTERMSIG(ws);
  return r;
}

}  // namespace kiv::test
