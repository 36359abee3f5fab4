/*
 * Turns environment values and command-line flags into a running mesh node. The environment is
 * read while the flags are being registered and supplies their defaults, so a value on the command
 * line wins. StartNode reads the parsed values through the pointers in NodeFlags, so it has to run
 * after the flag set has parsed. An empty login server selects the saved pairing; with one set,
 * the pairing is not consulted.
 */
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

std::string EnvOrDefault(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

std::string DefaultHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even when it fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "kiv-client";
  std::string lowered;
  icu::UnicodeString::fromUTF8(buf).toLower().toUTF8String(lowered);
  for (char& c : lowered) {
    // A host called "My_PC 2" ends up as "kiv-client-my-pc-2".
    if (c == ' ' || c == '_') c = '-';
  }
  return "kiv-client-" + lowered;
}

std::string DefaultStateDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".kiv-client-state";
  return (std::filesystem::path(home) / ".kiv-client" / "mesh-state").string();
}

NodeFlags RegisterNodeFlags(FlagSet& fs) {
  std::string host = DefaultHostname();
  NodeFlags f;
  f.hostname = fs.String("hostname", EnvOrDefault("KIV_HOSTNAME", host), "mesh node hostname (env: KIV_HOSTNAME)");
  f.login_server = fs.String("login-server", EnvOrDefault("KIV_LOGIN_SERVER", ""),
                            "Headscale control URL for the mesh node (env: KIV_LOGIN_SERVER)");
  f.auth_key = fs.String("authkey", EnvOrDefault("KIV_AUTHKEY", ""),
                        "Tailscale pre-auth key for the mesh node's registration (env: KIV_AUTHKEY)");
  fs.MarkSecret("authkey");
  f.state_dir = fs.String("state-dir", DefaultStateDir(), "mesh node state directory (keys, machinekey)");
  f.ephemeral = fs.Bool("ephemeral", false, "register the mesh node as ephemeral (disappears on disconnect)");
  return f;
}

Error NodeFlags::validate() const {
  if (login_server->empty()) return Error::New("--login-server (or KIV_LOGIN_SERVER) is required");
  if (auth_key->empty()) return Error::New("--authkey (or KIV_AUTHKEY) is required");
  // The registered default is never empty, so this fails only when the flag was explicitly given
  // an empty value.
  if (hostname->empty()) return Error::New("--hostname (or KIV_HOSTNAME) is required");
  return Error();
}

Result<tsnode::StartedNode> StartNode(const Scope& scope, const NodeFlags& flags) {
  if (flags.login_server->empty()) {
    auto saved = pairing::ReadPairedNode(*flags.state_dir);
    if (saved.ok()) return pairing::StartPairedNode(scope, *flags.state_dir, *saved);
    // A missing pairing falls through to validate, which then asks for the login server; other
    // read failures are reported as they are.
    if (!saved.error().Is(std::errc::no_such_file_or_directory)) return Error::Wrap(saved.error(), "read pairing");
  }
  if (Error e = flags.validate()) return e;
  // Owner-only access, because the directory holds the node's keys.
  if (Error e = MkdirAll(*flags.state_dir, 0700)) return Error::Wrap(e, "create state dir");

  tsnode::Config cfg;
  cfg.hostname = *flags.hostname;
  cfg.login_server = *flags.login_server;
  cfg.auth_key = *flags.auth_key;
  cfg.state_dir = *flags.state_dir;
  cfg.ephemeral = *flags.ephemeral;
  auto node = tsnode::Start(scope, std::move(cfg));
  if (!node.ok()) return Error::Wrap(node.error(), "tsnode start");
  return tsnode::StartedNode(std::move(*node));
}

}  // namespace kiv::cli
