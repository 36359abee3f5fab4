#include "pairing/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::pairing {

Error mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  // Parents first, then this one.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(parent.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(err, "mkdir " + dir);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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
