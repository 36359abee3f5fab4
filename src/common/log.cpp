#include "common/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/quote.h"

namespace kiv::log {

namespace {
std::mutex g_mu;  // keeps lines whole when tasks log at once
std::string* g_sink = nullptr;

std::string Format(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string line(stamp);
  // A line is one line whatever its text: a peer's words in it cannot end it
  // early, forge another one or drive the terminal.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.append(EscapeControls(message, "\t"));
  line.push_back('\n');
  return line;
}

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void Line(std::string_view message) {
  std::string line = Format(message);
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink->append(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Line(message);
  std::fflush(stdout);
  std::_Exit(1);
}

void SetSinkForTest(std::string* sink) {
  std::lock_guard lock(g_mu);
  g_sink = sink;
}

}  // namespace kiv::log
