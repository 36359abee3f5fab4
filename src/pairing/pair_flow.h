// The pairing flows behind the pair command: the client's own pairing from an
// Agent pairing link, and one camera's pairing from a camera connection link.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "common/scope.h"
#include "pairing/paired_node.h"

namespace kiv::pairing {

// The console the flows talk to: prompts on err, the result line on out.
struct Console {
  FILE* in = stdin;
  FILE* out = stdout;
  FILE* err = stderr;
};

// A line fits with its line feed in this many bytes.
inline constexpr size_t kMaxLinkLine = 65536;

// One line from in, without the line feed and a carriage return before it;
// a last line without line feed counts. nullopt at the end of the input, on
// a read failure, or for a line too long.
std::optional<std::string> ReadLinkLine(FILE* in);

// The HTTP client for camera links and camera details: 10 seconds per
// exchange, redirects handed back.
http::Client DeviceHttp();
// The HTTP client for Agent links: 15 seconds per exchange.
http::Client AgentHttp();

// 64 lower-case hexadecimal digits of SHA-256(endpoint "\n" cameraID): the
// name of the camera's directory under "cameras".
std::string CameraDigest(const std::string& endpoint, const std::string& camera_id);

// The client's own pairing in stateDir: reuses a saved valid pairing, or asks
// for a link, redeems and saves it; then starts the node once and prints
// "Paired as HOST (IPV4)".
Error PairAgent(const Scope& scope, const std::string& state_dir, const Console& console);

// One camera's pairing under stateDir/cameras/<digest>; prints
// "Paired camera "NAME"".
Error PairCamera(const Scope& scope, const std::string& state_dir, const Console& console);

}  // namespace kiv::pairing
