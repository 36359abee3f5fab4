/*
 * Assembles the help text from a fixed head, one line for each command table entry that has a
 * summary, and a fixed tail. Both public texts are built on first use and kept in function-local
 * statics, so the returned views stay valid after the call and later calls do no formatting.
 */
#include "cli/usage.h"

#include <fmt/format.h>

#include <string>

#include "cli/dispatch.h"
#include "common/version.h"

namespace kiv::cli {

namespace {

// Before the command list, which comes from the command table.
constexpr std::string_view kHead =
    R"(kiv-client - Mirtano Camera P2P Test Client (TCP Binary Protocol)

Usage:
  kiv-client <command> [options]

Commands:
)";

// After the command list. Column layout of the flag lines: names from
// column 2, help from column 20, the "(or ...)"/"(default ...)" notes of the
// node flags from column 45.
constexpr std::string_view kTail =
    R"(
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

std::string BuildUsage() {
  std::string text(kHead);
  for (const Command& c : Commands()) {
    // A command without a summary is left out of the help, though it remains in the table.
    if (c.summary.empty()) continue;
    // The nested braces take the widths as arguments. With widths 10 and 22 the summary starts at
    // column 2 + 10 + 22 = 34, counting from 0; a longer word or operand text is not cut but
    // pushes the summary right.
    text += fmt::format("  {:<{}}{:<{}}{}\n", c.word, kCommandWordWidth, c.operands, kCommandOperandsWidth, c.summary);
  }
  // The tail begins with a newline, which gives the blank line after the command list.
  text += kTail;
  return text;
}

}  // namespace

std::string_view UsageText() {
  static const std::string kText = BuildUsage();
  return kText;
}

std::string_view VersionText() {
  static const std::string kText = "kiv-client v" + std::string(kVersion);
  return kText;
}

}  // namespace kiv::cli
