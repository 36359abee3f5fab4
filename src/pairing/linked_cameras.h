// The cameras paired with "pair --device": listed from the camera directories
// under "cameras" in the state directory, resolved with the pairing server
// for their current name, online state and mesh address, and chosen by ID or
// name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/scope.h"
#include "pairing/paired_node.h"

namespace kiv::pairing {

inline constexpr size_t kCameraDetailsBodyLimit = 4096;

struct LinkedCamera {
  std::string id;     // the camera directory's name
  std::string name;   // current name once resolved, else the saved one
  bool online = false;
  std::string dir;
  PairedNode node;
  std::optional<std::string> addr;  // mesh IP address in canonical text form
  Error err;                        // outcome of resolve

  // Asks the pairing server for the camera's details; on success updates
  // Name, Online and addr, and on failure changes nothing.
  Error resolve(const Scope& scope, const http::Client& client);
};

// Every camera directory with a pairing, in ascending byte order of the
// directory names, each resolved one after another.
Result<std::vector<LinkedCamera>> LinkedCameras(const Scope& scope, const std::string& state_dir);

// Picks a camera by exact ID, else by name with case ignored (an empty
// selector matches every camera). When a camera is chosen it is stored in
// *out, and its resolve error is the result.
Error ChooseCamera(const std::vector<LinkedCamera>& cameras, std::string_view selector, LinkedCamera* out);

// One line of compact JSON: [{"id":..,"name":..,"online":..},...] and "\n".
std::string CamerasJsonLine(const std::vector<LinkedCamera>& cameras);

// The canonical text of an IPv4 or IPv6 address (IPv6 with an optional
// zone), or nullopt.
std::optional<std::string> ParseIpAddress(std::string_view text);

}  // namespace kiv::pairing
