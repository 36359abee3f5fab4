#include "cli/usage.h"

namespace kiv::cli {

namespace {

// Column layout of the flag lines: names from column 2, help from column 20,
// the "(or ...)"/"(default ...)" notes of the node flags from column 45.
constexpr std::string_view kUsage =
    R"(kiv-client - Mirtano Camera P2P Test Client (TCP Binary Protocol)

Usage:
  kiv-client <command> [options]

Commands:
  pair                            Join using an Agent pairing link from stdin
  cameras                         List paired cameras by name and ID
  discover                        List all online cameras via Headscale API
  status    <camera-ip>           Show device status (JSON)
  frame     [--device NAME]       Trigger capture and save JPEG frame
  capture   [--device NAME]       Trigger immediate capture and save (alias for frame)
  stream    <camera-ip>           Receive N frames via TCP and save to directory
  serve     [camera-ip]           Start local Web UI (TCP<->HTTP bridge)

Headscale API Flags (used by 'discover' and 'serve --discover'):
  --headscale-url   Headscale server URL (or HEADSCALE_URL env)
  --api-key         Headscale API key     (or HEADSCALE_API_KEY env)

mesh Flags (use 'pair' or supply manual registration flags):
  --login-server    Headscale control URL    (or KIV_LOGIN_SERVER env)
  --authkey         Tailscale pre-auth key   (or KIV_AUTHKEY env)
  --hostname        Node hostname            (or KIV_HOSTNAME env; default kiv-client-<host>)
  --state-dir       mesh state directory     (default ~/.kiv-client/mesh-state)
  --ephemeral       Register as ephemeral node (disappears on disconnect)

Common Flags:
  --port            Local Web UI port (default 9090)
  --camera-port     Camera TCP port (default 8080)

Examples:
  kiv-client pair --device
  kiv-client cameras
  kiv-client frame -o snapshot.jpg --device "Living room"
  kiv-client discover --headscale-url https://headscale.example.com --api-key APIKEY
  kiv-client status --login-server https://headscale.example.com --authkey AUTHKEY 100.64.0.1
  kiv-client serve --discover \
    --headscale-url https://headscale.example.com --api-key APIKEY \
    --login-server https://headscale.example.com --authkey AUTHKEY
)";

}  // namespace

std::string_view UsageText() { return kUsage; }

std::string_view VersionText() { return "kiv-client v0.4.0"; }

}  // namespace kiv::cli
