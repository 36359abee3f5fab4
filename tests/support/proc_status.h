// What /proc says of another process: a numeric field of its status file
// and how many descriptors it holds open, for tests and benchmarks that watch
// a server's threads, memory and connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::test {

// The number after key (e.g. "Threads:", "VmRSS:" in kB) in
// /proc/<pid>/status, or 0 when there is none.
inline uint64_t ProcStatusField(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

inline size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace kiv::test
