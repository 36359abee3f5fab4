/*
 * Replaces a file by filling a temporary neighbour and giving it the final name as the last step.
 * AtomicWrite holds the state of one such run: Run works out the names, CreateTemp opens the
 * descriptor, FillAndName sets the mode, writes, syncs, closes and then renames or links, and Run
 * removes a leftover temporary name. That order matters, because the final name must not appear
 * before the data is complete. WriteFile is a preset of the same path, while ReadFile stands
 * apart.
 */
#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kiv {

namespace {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(errnum, fmt::format("{} {}", op, path));
}

// Trailing slashes go first, so "a/b/" gives "a", "/x" gives "/" and "/" gives itself; MkdirAll
// needs that fixed point to stop climbing.
std::string DirOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// The suffix only has to make clashes rare, as O_EXCL in CreateTemp detects them. Without random
// bytes the process id and the clock are mixed instead; the modulus keeps it to ten digits at
// most.
std::string RandomSuffix() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::time(nullptr));
  }
  return fmt::format("{}", r % 10000000000ull);
}

// 0, or the errno of the failed write.
int WriteAll(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so each round continues at the first byte not yet
    // written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// One write through a temporary file, with the names its errors carry.
class AtomicWrite {
 public:
  // The options are held by reference and must outlive this object.
  AtomicWrite(std::string_view path, const WriteFileOptions& o) : o_(o), path_(path) {}

  Error Run(std::span<const uint8_t> data) {
    if (o_.parent_mode != 0) {
      std::string dir = DirOf(path_);
      if (!dir.empty() && dir != ".") {
        if (Error e = MkdirAll(dir, o_.parent_mode)) return e;
      }
    }
    std::string base = path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1);
    if (base.empty()) return PathError("open", path_, EISDIR);  // what open(2) says of "name/"
    prefix_ = path_.substr(0, path_.size() - base.size());
    // For "out/a.png" the default name is "out/.a.png.tmp-" and digits. Staying in the target's
    // directory keeps both names on one file system, which rename and link require.
    if (Error e = CreateTemp(o_.temp_prefix.empty() ? "." + base + ".tmp-" : o_.temp_prefix)) return e;
    Error result = FillAndName(data);
    // After a link the data stays reachable under the final name; after a
    // rename the temporary name is gone already.
    if (result || o_.exclusive) ::unlink(tmp_.c_str());
    if (!result && o_.sync_dir) SyncDir();
    return result;
  }

 private:
  bool Steps() const { return o_.errors == WriteErrorNames::kSteps; }

  // Creates the temporary file exclusively, trying new names while a name is
  // taken.
  Error CreateTemp(const std::string& temp_prefix) {
    unsigned mode = o_.mode & 0777;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      tmp_ = prefix_ + temp_prefix + RandomSuffix();
      fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) return {};
      // Only a taken name is worth another try; any other failure would meet the next name as
      // well.
      if (errno != EEXIST) return PathError("open", Steps() ? tmp_ : path_, errno);
    }
    if (!Steps()) return PathError("open", path_, EEXIST);
    return Error::New(fmt::format("open {}{}*: too many existing files", prefix_, temp_prefix));
  }

  Error FillAndName(std::span<const uint8_t> data) {
    const std::string& named = Steps() ? tmp_ : path_;
    Error err = SetMode();
    if (!err) {
      if (int e = WriteAll(fd_, data)) err = PathError("write", named, e);
    }
    // The sync has to come before the rename or link, or a power cut could leave the final name on
    // data that never reached the disk.
    if (!err && o_.sync_file && ::fsync(fd_) != 0) err = PathError("sync", named, errno);
    Error close_err;
    // The close runs after a failed step too, so the descriptor is not leaked, and its own result
    // counts because some file systems report a failed write only here.
    if (::close(fd_) != 0) close_err = PathError("close", named, errno);
    fd_ = -1;
    if (err && close_err && Steps()) return Error::WithCause(err.message() + "\n" + close_err.message(), err);
    if (err || close_err) return err ? err : close_err;
    if (o_.exclusive) {
      // link refuses an existing target, where rename would silently replace it.
      if (::link(tmp_.c_str(), path_.c_str()) != 0) return NameError("link", errno);
    } else if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return NameError("rename", errno);
    }
    return {};
  }

  // Runs before any data is written, so the contents are never readable under wider bits than the
  // final ones chosen here. fchmod ignores the umask, unlike the mode given to open. With
  // keep_mode but no regular file at the path, the choice falls through to exact_mode.
  Error SetMode() {
    const std::string& named = Steps() ? tmp_ : path_;
    if (o_.keep_mode) {
      struct stat old {};
      if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd_, old.st_mode & 0777) != 0) return PathError("chmod", named, errno);
        return {};
      }
    }
    if (o_.exact_mode && ::fchmod(fd_, o_.mode & 0777) != 0) return PathError("chmod", named, errno);
    return {};
  }

  Error NameError(std::string_view op, int err) {
    if (!Steps()) return PathError("open", path_, err);
    return Error::FromErrno(err, fmt::format("{} {} {}", op, tmp_, path_));
  }

  void SyncDir() {
    // An empty prefix means the target was named without a slash and so lies in the current
    // directory.
    std::string dir = prefix_.empty() ? "." : prefix_;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }

  const WriteFileOptions& o_;
  std::string path_;
  std::string prefix_;  // the target's directory part, up to and with its last '/'
  std::string tmp_;
  int fd_ = -1;
};

}  // namespace

// Works from the top down by recursion: for "a/b/c" with only "a" present, the call for "a/b"
// creates that first and then "c" is made. An existing path that is not a directory gives ENOTDIR.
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
    // Kept aside because the stat below may overwrite errno, and the error should name the mkdir
    // failure.
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", d, err);
  }
  return Error();
}

Error WriteFileAtomic(std::string_view path, std::span<const uint8_t> data, const WriteFileOptions& options) {
  return AtomicWrite(path, options).Run(data);
}

Error WriteFile(std::string_view path, std::span<const uint8_t> data) {
  // A private 0600 picture that is replaced stays private.
  static const WriteFileOptions kOutputFile{.mode = 0644, .keep_mode = true, .parent_mode = 0755};
  return WriteFileAtomic(path, data, kOutputFile);
}

// Reads until read returns 0 instead of asking for the size first, so files that report no useful
// size, such as those in /proc, come out whole.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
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

}  // namespace kiv
