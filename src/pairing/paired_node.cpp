/*
 * Converts a pairing between its struct and its JSON file. One field table drives both directions,
 * so writing and reading use the same keys. Reading goes from bytes to JSON to record to validity
 * check, and problems after the file read end in one shared error.
 */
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
  std::string PairedNode::*field;
  bool omit_empty;
};

// The order here is the order of insertion when encoding. A new field needs an entry, or it is
// neither saved nor loaded.
constexpr FieldRef kFields[] = {
    {"hostname", &PairedNode::hostname, false},
    {"login_server", &PairedNode::login_server, false},
    {"auth_key", &PairedNode::auth_key, true},
    {"camera_id", &PairedNode::camera_id, true},
    {"camera_name", &PairedNode::camera_name, true},
    {"camera_access", &PairedNode::camera_access, true},
    {"camera_endpoint", &PairedNode::camera_endpoint, true},
};

}  // namespace

const Error& ErrInvalidSavedPairing() {
  static const Error kSentinel = Error::New("invalid saved pairing");
  return kSentinel;
}

bool Valid(const PairedNode& n) {
  // The bare prefix "agent-", six characters long, is accepted.
  if (n.hostname.size() < 6 || n.hostname.compare(0, 6, "agent-") != 0) return false;
  auto u = ParseUrl(n.login_server);
  if (!u) return false;
  if (u->scheme != "https" || u->Hostname().empty()) return false;
  if (u->has_userinfo || !u->query.empty() || u->has_fragment) return false;
  return true;
}

Result<std::string> EncodePairedNode(const PairedNode& n) {
  json::Value obj = json::Value::object();
  for (const auto& f : kFields) {
    const std::string& v = n.*(f.field);
    // Only fields marked omit_empty are dropped; an empty hostname or login_server is still
    // written.
    if (f.omit_empty && v.empty()) continue;
    obj[f.key] = v;
  }
  return CompactJSON(obj);
}

Result<PairedNode> PairedNodeFromJson(const json::Value& v) {
  // A null value passes and leaves every field empty, which ReadPairedNode then refuses through
  // Valid.
  if (Error e = json::ExpectObject(v)) return e;
  PairedNode n;
  for (const auto& f : kFields) {
    if (Error e = json::ReadString(v, f.key, json::KeyMatch::kExact, &(n.*(f.field)))) return e;
  }
  return n;
}

Result<PairedNode> DecodePairedNode(std::string_view text) {
  auto v = json::ParseWhole(text);
  if (!v) return v.error();
  return PairedNodeFromJson(*v);
}

Result<PairedNode> ReadPairedNode(const std::string& dir) {
  auto data = ReadFile(filepath::Join(dir, kPairingFile));
  if (!data) return data.error();
  auto n = DecodePairedNode(*data);
  // The parse error is replaced by the sentinel, so callers can tell bad content from a missing
  // file.
  if (!n || !Valid(*n)) return ErrInvalidSavedPairing();
  return n;
}

// Valid is not consulted here, so pass a record that satisfies it: ReadPairedNode refuses others.
Error SavePairedNode(const std::string& dir, bool exclusive, const PairedNode& n) {
  auto encoded = EncodePairedNode(n);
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
