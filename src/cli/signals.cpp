/*
 * Turns SIGINT and SIGTERM into an orderly exit, passing the signal number through a pipe from the
 * handler to a detached thread.
 */
#include "cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/error.h"
#include "common/log.h"

namespace kiv::cli {

namespace {

// A self-pipe: the handler only writes the signal number; the watcher task
// does the rest outside signal context.
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  // write is async-signal-safe, unlike logging or running the callback. The number fits one byte:
  // SIGINT is 2, SIGTERM 15.
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

void HandleSignals(std::function<void()> on_stop) {
  // The pipe must exist before the handlers are installed, or an early signal would be written to
  // descriptor -1.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) log::Fatalf("signal pipe: {}", kiv::Error::FromErrno(errno).message());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::thread([on_stop = std::move(on_stop)] {
    unsigned char b = 0;
    while (::read(g_pipe[0], &b, 1) != 1) {
    }
    log::Printf("received {}; shutting down", b == SIGINT ? "interrupt" : "terminated");
    if (on_stop) on_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // _Exit skips stdio flushing and destructors, so buffered output has to be pushed out here.
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

}  // namespace kiv::cli
