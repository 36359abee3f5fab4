/*
 * Reads a file in chunks until end of file, retrying interrupted reads.
 */
#include "pairing/fs_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::pairing {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and so hide the reason the read failed.
      int err = errno;
      ::close(fd);
      return Error::FromErrno(err, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kiv::pairing
