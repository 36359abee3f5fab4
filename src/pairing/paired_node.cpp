#include "pairing/paired_node.h"

#include "common/filepath.h"
#include "common/files.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/url.h"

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
  return CompactJSON(obj);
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
  auto data = ReadFile(filepath::Join(dir, kPairingFile));
  if (!data) return data.error();
  auto n = decodePairedNode(*data);
  if (!n || !valid(*n)) return ErrInvalidSavedPairing();
  return n;
}

Error savePairedNode(const std::string& dir, bool exclusive, const pairedNode& n) {
  auto encoded = encodePairedNode(n);
  if (!encoded) return encoded.error();
  // On disk before it gets its final name, so a power cut cannot leave an
  // empty pairing.json behind.
  const WriteFileOptions options{
      .mode = 0600,
      .temp_prefix = kTempPrefix,
      .sync_file = true,
      .exclusive = exclusive,
      .errors = WriteErrorNames::kSteps,
  };
  return WriteFileAtomic(filepath::Join(dir, kPairingFile),
                         {reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size()}, options);
}

}  // namespace kiv::pairing
