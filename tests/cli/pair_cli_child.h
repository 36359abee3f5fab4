// Runs the built kiv-client with a given environment and standard input, for
// the pair, cameras and discover command tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::test {

struct CliResult {
  std::string out;
  std::string err;
  int status = -1;
};

// env: variables to set (a nullopt value unsets one); the rest is inherited.
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        const std::string& input = {}, int timeout_ms = 30000) {
  CliResult r;
  const char* dir = std::getenv("KIV_BIN_DIR");
  std::string path = std::string(dir ? dir : ".") + "/kiv-client";
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return r;
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is small; a child that does not read it gets EPIPE, not us.
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      r.err += "\n[killed after timeout]";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  return r;
}

// True when err ends with the log line "HH:MM:SS message\n".
inline bool EndsWithLogLine(const std::string& err, const std::string& message) {
  std::string tail = message + "\n";
  if (err.size() < tail.size() + 9 || err.compare(err.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string stamp = err.substr(err.size() - tail.size() - 9, 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(stamp[0]) && digit(stamp[1]) && stamp[2] == ':' && digit(stamp[3]) && digit(stamp[4]) &&
         stamp[5] == ':' && digit(stamp[6]) && digit(stamp[7]) && stamp[8] == ' ';
}

}  // namespace kiv::test
