// Child processes that end with the test that started them. Each child runs
// in a process group of its own (so a test can end it together with whatever
// it started) and receives SIGKILL when the test process dies, also when that
// process is killed or crashes before its destructors run.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kiv::test {

// fork() for a child that will exec a program. In the child: its own process
// group, SIGKILL when the forking thread's process ends. The child may call
// only async-signal-safe functions until it execs or _exits. The parent sets
// the group as well, so that a kill of the group right after the fork reaches
// the child.
//
// PR_SET_PDEATHSIG fires when the thread that forked ends; tests start their
// children from the thread that runs the test and outlives them.
inline pid_t ForkTiedChild() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
  } else if (pid > 0) {
    ::setpgid(pid, pid);
  }
  return pid;
}

// Sends sig to the child's whole process group, gives it grace to end, then
// kills what is left of the group and reaps the child. The wait status, or -1
// when the child was reaped already.
inline int EndChildGroup(pid_t pid, int sig = SIGTERM,
                         std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
  if (pid <= 0) return -1;
  ::kill(-pid, sig);
  // The child is only looked at, not reaped, until the rest of its group has
  // been killed: while it is a zombie its process group id cannot be reused.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
    if (info.si_pid == pid || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace kiv::test
