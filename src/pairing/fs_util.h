// File-system helpers for pairing directories.
#pragma once

#include <string>

#include "common/error.h"

namespace kiv::pairing {

// Creates dir and any missing parents with the given permission bits;
// existing directories keep theirs. Errors read "mkdir PATH: reason".
Error mkdirAll(const std::string& dir, unsigned mode);

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

}  // namespace kiv::pairing
