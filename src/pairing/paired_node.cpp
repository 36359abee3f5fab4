#include "pairing/paired_node.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/filepath.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/url.h"
#include "pairing/fs_util.h"

namespace kiv::pairing {

namespace {

struct FieldRef {
  const char* key;
  std::string pairedNode::*field;
  bool omit_empty;
};

constexpr FieldRef kFields[] = {
    {"hostname", &pairedNode::Hostname, false},
    {"login_server", &pairedNode::LoginServer, false},
    {"auth_key", &pairedNode::AuthKey, true},
    {"camera_id", &pairedNode::CameraID, true},
    {"camera_name", &pairedNode::CameraName, true},
    {"camera_access", &pairedNode::CameraAccess, true},
    {"camera_endpoint", &pairedNode::CameraEndpoint, true},
};

std::string RandomSuffix() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::time(nullptr));
  }
  return fmt::format("{}", r % 10000000000ull);
}

// Creates dir/.pairing-<random> exclusively with 0600, trying new names
// while a name is taken.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = filepath::Join(dir, std::string(kTempPrefix) + RandomSuffix());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Error::FromErrno(errno, "open " + path);
  }
  return Error::New("open " + filepath::Join(dir, std::string(kTempPrefix) + "*") + ": too many existing files");
}

Error WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

const Error& ErrInvalidSavedPairing() {
  static const Error e = Error::New("invalid saved pairing");
  return e;
}

bool valid(const pairedNode& n) {
  if (n.Hostname.size() < 6 || n.Hostname.compare(0, 6, "agent-") != 0) return false;
  auto u = ParseUrl(n.LoginServer);
  if (!u) return false;
  if (u->scheme != "https" || u->Hostname().empty()) return false;
  if (u->has_userinfo || !u->query.empty() || u->has_fragment) return false;
  return true;
}

Result<std::string> encodePairedNode(const pairedNode& n) {
  json::Value obj = json::Value::object();
  for (const auto& f : kFields) {
    const std::string& v = n.*(f.field);
    if (f.omit_empty && v.empty()) continue;
    obj[f.key] = v;
  }
  return json::WriteCompact(obj);
}

Result<pairedNode> pairedNodeFromJSON(const json::Value& v) {
  if (Error e = json::ExpectObject(v)) return e;
  pairedNode n;
  for (const auto& f : kFields) {
    if (Error e = json::ReadString(v, f.key, json::KeyMatch::Exact, &(n.*(f.field)))) return e;
  }
  return n;
}

Result<pairedNode> decodePairedNode(std::string_view text) {
  auto v = json::ParseWhole(text);
  if (!v) return v.error();
  return pairedNodeFromJSON(*v);
}

Result<pairedNode> readPairedNode(const std::string& dir) {
  auto data = readFile(filepath::Join(dir, kPairingFile));
  if (!data) return data.error();
  auto n = decodePairedNode(*data);
  if (!n || !valid(*n)) return ErrInvalidSavedPairing();
  return n;
}

Error savePairedNode(const std::string& dir, bool exclusive, const pairedNode& n) {
  auto encoded = encodePairedNode(n);
  if (!encoded) return encoded.error();
  auto temp = CreateTemp(dir);
  if (!temp) return temp.error();
  auto [fd, tmp_path] = *temp;
  std::string final_path = filepath::Join(dir, kPairingFile);

  Error result;
  Error write_err = WriteAll(fd, *encoded, tmp_path);
  // On disk before it gets its final name, so a power cut cannot leave an
  // empty pairing.json behind.
  if (!write_err && ::fsync(fd) != 0) write_err = Error::FromErrno(errno, "sync " + tmp_path);
  Error close_err;
  if (::close(fd) != 0) close_err = Error::FromErrno(errno, "close " + tmp_path);
  if (write_err && close_err) {
    result = Error::WithCause(write_err.message() + "\n" + close_err.message(), write_err);
  } else if (write_err || close_err) {
    result = write_err ? write_err : close_err;
  } else if (exclusive) {
    if (::link(tmp_path.c_str(), final_path.c_str()) != 0) {
      result = Error::FromErrno(errno, fmt::format("link {} {}", tmp_path, final_path));
    }
  } else {
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
      result = Error::FromErrno(errno, fmt::format("rename {} {}", tmp_path, final_path));
    }
  }
  // After a successful link the data stays reachable as pairing.json; after
  // a rename the name is gone already and this fails harmlessly.
  ::unlink(tmp_path.c_str());
  return result;
}

}  // namespace kiv::pairing
