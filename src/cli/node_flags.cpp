#include "cli/node_flags.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unicode/unistr.h>

#include "common/files.h"
#include "pairing/paired_node.h"
#include "pairing/start_paired_node.h"

namespace kiv::cli {

std::string envOrDefault(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

std::string defaultHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "kiv-client";
  std::string lowered;
  icu::UnicodeString::fromUTF8(buf).toLower().toUTF8String(lowered);
  for (char& c : lowered) {
    if (c == ' ' || c == '_') c = '-';
  }
  return "kiv-client-" + lowered;
}

std::string defaultStateDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".kiv-client-state";
  return (std::filesystem::path(home) / ".kiv-client" / "mesh-state").string();
}

nodeFlags registerNodeFlags(FlagSet& fs) {
  std::string host = defaultHostname();
  nodeFlags f;
  f.hostname = fs.String("hostname", envOrDefault("KIV_HOSTNAME", host), "mesh node hostname (env: KIV_HOSTNAME)");
  f.loginServer = fs.String("login-server", envOrDefault("KIV_LOGIN_SERVER", ""),
                            "Headscale control URL for the mesh node (env: KIV_LOGIN_SERVER)");
  f.authKey = fs.String("authkey", envOrDefault("KIV_AUTHKEY", ""),
                        "Tailscale pre-auth key for the mesh node's registration (env: KIV_AUTHKEY)");
  fs.MarkSecret("authkey");
  f.stateDir = fs.String("state-dir", defaultStateDir(), "mesh node state directory (keys, machinekey)");
  f.ephemeral = fs.Bool("ephemeral", false, "register the mesh node as ephemeral (disappears on disconnect)");
  return f;
}

Error nodeFlags::validate() const {
  if (loginServer->empty()) return Error::New("--login-server (or KIV_LOGIN_SERVER) is required");
  if (authKey->empty()) return Error::New("--authkey (or KIV_AUTHKEY) is required");
  if (hostname->empty()) return Error::New("--hostname (or KIV_HOSTNAME) is required");
  return Error();
}

Result<tsnode::StartedNode> startNode(const Scope& ctx, const nodeFlags& flags) {
  if (flags.loginServer->empty()) {
    auto saved = pairing::readPairedNode(*flags.stateDir);
    if (saved.ok()) return pairing::startPairedNode(ctx, *flags.stateDir, *saved);
    if (!saved.error().Is(std::errc::no_such_file_or_directory)) return Error::Wrap(saved.error(), "read pairing");
  }
  if (Error e = flags.validate()) return e;
  if (Error e = MkdirAll(*flags.stateDir, 0700)) return Error::Wrap(e, "create state dir");

  tsnode::Config cfg;
  cfg.Hostname = *flags.hostname;
  cfg.LoginServer = *flags.loginServer;
  cfg.AuthKey = *flags.authKey;
  cfg.StateDir = *flags.stateDir;
  cfg.Ephemeral = *flags.ephemeral;
  auto node = tsnode::Start(ctx, std::move(cfg));
  if (!node.ok()) return Error::Wrap(node.error(), "tsnode start");
  return tsnode::StartedNode(std::move(*node));
}

}  // namespace kiv::cli
