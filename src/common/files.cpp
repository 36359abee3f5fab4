#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

namespace {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(errnum, fmt::format("{} {}", op, path));
}

std::string DirOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

}  // namespace

Error MkdirAll(std::string_view dir, unsigned mode) {
  std::string d(dir);
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", d, ENOTDIR);
  }
  std::string parent = DirOf(d);
  if (parent != d && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(d.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", d, err);
  }
  return Error();
}

Error writeFile(std::string_view path, std::span<const uint8_t> data) {
  std::string p(path);
  std::string dir = DirOf(p);
  if (!dir.empty() && dir != ".") {
    if (Error e = MkdirAll(dir, 0755)) return e;
  }
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", p, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("write", p, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return PathError("close", p, errno);
  return Error();
}

}  // namespace kiv
