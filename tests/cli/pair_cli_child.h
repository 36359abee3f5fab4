// Runs the built kiv-client with a given environment and standard input, for
// the pair, cameras and discover command tests.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace kiv::test {

using CliResult = RunResult;

// env: variables to set (a nullopt value unsets one); the rest is inherited.
inline CliResult RunCli(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        const std::string& input = {}, int timeout_ms = 30000) {
  const char* dir = std::getenv("KIV_BIN_DIR");
  RunOptions o;
  o.env = env;
  o.input = input;
  o.timeout_ms = timeout_ms;
  return RunProgram(std::string(dir ? dir : ".") + "/kiv-client", args, o);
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
