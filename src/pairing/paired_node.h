// A saved pairing: what the client needs to join the mesh network as a node
// of its own, stored as "pairing.json" in a pairing directory (the state
// directory itself, or one camera's directory under "cameras").
#pragma once

#include <string>

#include "common/error.h"
#include "common/json_read.h"

namespace kiv::pairing {

inline constexpr const char* kPairingFile = "pairing.json";
inline constexpr const char* kTempPrefix = ".pairing-";

struct PairedNode {
  std::string hostname;
  std::string login_server;
  std::string auth_key;
  std::string camera_id;
  std::string camera_name;
  std::string camera_access;
  std::string camera_endpoint;

  bool operator==(const PairedNode&) const = default;
};

// The host name begins with "agent-" and the login server is an https URL
// with a host and without user information, query text or fragment.
bool Valid(const PairedNode& n);

// The file's bytes: compact JSON, keys in field order, empty optional
// fields left out.
Result<std::string> EncodePairedNode(const PairedNode& n);
// The record's fields from a decoded JSON object (or null): string values
// only for the known keys, other keys ignored.
Result<PairedNode> PairedNodeFromJson(const json::Value& v);
// Reads the bytes of a pairing file: exactly one JSON object (or null),
// string values only for the known keys, other keys ignored. Validity is not
// checked here.
Result<PairedNode> DecodePairedNode(std::string_view text);

// Reads dir/pairing.json. A file-system failure comes back unchanged (a
// missing file stays recognisable); bad content or an invalid record gives
// "invalid saved pairing".
Result<PairedNode> ReadPairedNode(const std::string& dir);

// Writes dir/pairing.json through a temporary ".pairing-" file created with
// 0600 in the same directory. Exclusive: the file is only created, and an
// existing one makes the call fail with the file system's "file exists"
// error; otherwise an existing file is replaced in one step. Readers see the
// old file, the new one, or none, never a partial one, and no temporary file
// is left behind.
Error SavePairedNode(const std::string& dir, bool exclusive, const PairedNode& n);

// The invalid-content error of readPairedNode, for Error::Is.
const Error& ErrInvalidSavedPairing();

}  // namespace kiv::pairing
