/*
 * Builds the camera list from disk and then from the network. Each subdirectory of "cameras" that
 * holds a pairing becomes one entry, which asks its own saved endpoint for current details. The
 * outcome of that request stays in the entry, and ChooseCamera hands it on once a camera is
 * picked. The JSON line shows only ID, name and online state.
 */
#include "pairing/linked_cameras.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/equal_fold.h"
#include "common/filepath.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/url.h"
#include "pairing/pair_flow.h"

namespace kiv::pairing {

namespace {

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Error::FromErrno(errno, "open " + path);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before every call because the work in the loop body may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno(err, "readdirent " + path);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<std::string> ParseIpAddress(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  // A colon decides the family, so IPv4 text with a zone reaches the IPv4 parser and is refused.
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  std::string zone;
  // inet_pton takes no zone, so it is cut off here and put back after parsing: "FE80:0::1%eth0"
  // becomes "fe80::1%eth0", while "fe80::1%" is refused.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::string out = ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

Error LinkedCamera::resolve(const Scope& scope, const http::Client& client) {
  auto u = ParseUrl(node.camera_endpoint);
  // Checked before the request is built, because the bearer token travels with it and must go out
  // only over https.
  if (!u || u->scheme != "https" || u->has_userinfo || u->Hostname().empty()) {
    return Error::New("invalid saved camera endpoint");
  }
  http::Request req;
  req.method = "GET";
  req.url = u->StringWithoutFragment();
  req.headers.emplace_back("Authorization", "Bearer " + node.camera_access);
  auto resp = client.Do(scope, req, kCameraDetailsBodyLimit);
  if (!resp) return Error::WithCause("camera service is unavailable", resp.error());
  if (resp->status != 200) return Error::New(fmt::format("camera is unavailable (HTTP {})", resp->status));

  // The reply is read into locals, so a failed check leaves the saved name and the other members
  // as they were.
  std::string given_id, given_name, address;
  bool given_online = false;
  auto v = json::ParseFirst(resp->body);
  bool ok = v.ok() && !json::ExpectObject(*v) && !json::ReadString(*v, "id", json::KeyMatch::kExact, &given_id) &&
            !json::ReadString(*v, "name", json::KeyMatch::kExact, &given_name) &&
            !json::ReadString(*v, "address", json::KeyMatch::kExact, &address) &&
            !json::ReadBool(*v, "online", json::KeyMatch::kExact, &given_online);
  if (!ok || given_id != node.camera_id || given_name.empty()) return Error::New("invalid camera details");

  name = given_name;
  online = given_online;
  // Text that is no IP address clears addr but does not fail the call.
  addr = address.empty() ? std::nullopt : ParseIpAddress(address);
  return {};
}

Result<std::vector<LinkedCamera>> LinkedCameras(const Scope& scope, const std::string& state_dir) {
  std::string root = filepath::Join(state_dir, "cameras");
  auto names = ReadDirNames(root);
  if (!names) {
    // The directory appears with the first camera pairing, so its absence means an empty list.
    if (names.error().Is(std::errc::no_such_file_or_directory)) return std::vector<LinkedCamera>{};
    return names.error();
  }
  http::Client client = DeviceHttp();
  std::vector<LinkedCamera> cameras;
  for (const auto& name : *names) {
    std::string dir = filepath::Join(root, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is skipped too.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto saved = ReadPairedNode(dir);
    if (!saved) {
      // A directory without a pairing file is passed over, but an unreadable or invalid one ends
      // the whole listing.
      if (saved.error().Is(std::errc::no_such_file_or_directory)) continue;
      return saved.error();
    }
    LinkedCamera cam;
    cam.id = name;
    cam.name = saved->camera_name;
    cam.dir = dir;
    cam.node = std::move(*saved);
    // A failure is kept in the entry, so an unreachable camera is still listed, offline and under
    // its saved name.
    cam.err = cam.resolve(scope, client);
    cameras.push_back(std::move(cam));
  }
  return cameras;
}

Error ChooseCamera(const std::vector<LinkedCamera>& cameras, std::string_view selector, LinkedCamera* out) {
  std::vector<const LinkedCamera*> matches;
  for (const auto& cam : cameras) {
    // An exact ID wins at once, even over name matches already collected.
    if (cam.id == selector) {
      *out = cam;
      return cam.err;
    }
    if (selector.empty() || EqualFold(cam.name, selector)) matches.push_back(&cam);
  }
  if (matches.empty()) return Error::New("camera not found; list paired cameras or connect it with a camera link");
  // With an empty selector this means the choice works only when exactly one camera is paired.
  if (matches.size() > 1) {
    return Error::New("more than one camera matches; run kiv-client cameras and select the camera by ID");
  }
  *out = *matches.front();
  return matches.front()->err;
}

std::string CamerasJsonLine(const std::vector<LinkedCamera>& cameras) {
  json::Value list = json::Value::array();
  for (const auto& cam : cameras) {
    json::Value item = json::Value::object();
    item["id"] = cam.id;
    item["name"] = cam.name;
    item["online"] = cam.online;
    list.push_back(std::move(item));
  }
  return CompactJSON(list) + "\n";
}

}  // namespace kiv::pairing
