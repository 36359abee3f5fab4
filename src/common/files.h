// Writing output files (frames, captures) as a user expects them to land.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv {

// Writes data to path, creating missing parent directories with 0755 and a
// new file with 0644; a file that is replaced keeps its permission bits. The
// bytes are written to a temporary file beside it that is renamed over path
// when whole, so an existing file is replaced only by a complete one and a
// failed write leaves nothing. Errors read like "open PATH: permission
// denied" or "mkdir PATH: not a directory" and keep the system error
// reachable.
Error writeFile(std::string_view path, std::span<const uint8_t> data);

// Creates dir and its missing parents with the given permission; an
// existing directory is fine.
Error MkdirAll(std::string_view dir, unsigned mode);

}  // namespace kiv
