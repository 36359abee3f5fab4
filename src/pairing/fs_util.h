// File-system helpers for pairing directories.
#pragma once

#include <string>

#include "common/error.h"

namespace kiv::pairing {

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

}  // namespace kiv::pairing
