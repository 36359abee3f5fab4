// Runs the binaries of the build under test from the outside, with empty
// standard input and the test process's environment.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace kiv::test {

using ChildResult = RunResult;

// The child is killed after timeout_ms.
inline ChildResult RunChild(const std::string& path, const std::vector<std::string>& args, int timeout_ms = 20000) {
  RunOptions o;
  o.timeout_ms = timeout_ms;
  return RunProgram(path, args, o);
}

// KIV_BIN_DIR/name, the binaries of the build under test.
inline std::string BinPath(const std::string& name) {
  const char* dir = std::getenv("KIV_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

}  // namespace kiv::test
