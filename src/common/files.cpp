#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  // The bytes go to a fresh file beside the target that takes the target's
  // name only once it is whole: a full disk or a crash never leaves a cut
  // picture behind or destroys the file that was there before.
  static std::atomic<uint32_t> counter{0};
  std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (base.empty()) return PathError("open", p, EISDIR);  // what open(2) says of "name/"
  std::string prefix = p.substr(0, p.size() - base.size());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = fmt::format("{}.{}.tmp-{}-{}", prefix, base, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return PathError("open", p, errno);
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, p, err);
  };
  // A file that is replaced keeps its permission bits (a private 0600
  // picture stays private); set-id and sticky bits are not carried over.
  struct stat old {};
  if (::stat(p.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 0777) != 0) {
    return fail("chmod", errno);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail("open", errno);
  return Error();
}

}  // namespace kiv
