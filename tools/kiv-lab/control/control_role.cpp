// kiv-lab control: the lab's Headscale-like control server on its own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "common/scope.h"
#include "control/control_server.h"
#include "mesh/control/ts2021_dial.h"
#include "role.h"

namespace kivlab {
namespace {

// The signal handlers only store to this flag, and the wait loop in RunControl reads it.
std::atomic<bool> g_stop{false};

// Parses the flags, starts the server, writes the key file if one is named, then waits for SIGINT
// or SIGTERM. Startup failures go to Fatalf, not to the return value.
int RunControl(const std::vector<std::string>& args) {
  kiv::FlagSet flags("control", kiv::FlagErrorHandling::kExitOnError);
  auto* listen = flags.String("listen", "127.0.0.1:8080", "address to listen on (host:port)");
  auto* server_url = flags.String("server-url", "", "URL clients use (default http://<listen>)");
  auto* derp = flags.String("derp", "", "the lab DERP relay as host:port (empty: no DERP map)");
  auto* derp_region = flags.Int("derp-region", 900, "region ID of the lab DERP relay");
  auto* domain = flags.String("base-domain", "kiv.lab", "DNS suffix of node names");
  auto* keepalive = flags.Int("keepalive", 50, "seconds between map-stream keep-alives");
  auto* inactivity = flags.Int("ephemeral-inactivity", 0, "seconds an ephemeral node survives after disconnecting");
  auto* key_file = flags.String("authkey-file", "", "write a new pre-auth key to this file (mode 0600)");
  auto* reusable = flags.Bool("reusable", true, "the written pre-auth key is reusable");
  auto* ephemeral = flags.Bool("ephemeral", false, "the written pre-auth key makes ephemeral nodes");
  auto* verbose = flags.Bool("v", false, "log protocol events");
  flags.Parse(args);

  ControlServerConfig cfg;
  cfg.listen = *listen;
  cfg.server_url = *server_url;
  cfg.base_domain = *domain;
  cfg.keepalive_interval = std::chrono::seconds(*keepalive);
  cfg.ephemeral_inactivity = std::chrono::seconds(*inactivity);
  if (!derp->empty()) {
    // The scheme is added only so that ControlUrl can split host:port; just the host and port go
    // into the map.
    auto url = kiv::mesh::ControlUrl::Parse("https://" + *derp);
    if (!url) kiv::log::Fatalf("Bad --derp address: {}", url.error().message());
    cfg.derp_map = LabDerpMap(url->host, url->port, -1, static_cast<int>(*derp_region));
  }
  if (*verbose) cfg.logf = [](const std::string& s) { kiv::log::Line(s); };
  auto server = ControlServer::Start(std::move(cfg));
  if (!server) kiv::log::Fatalf("Failed to start control server: {}", server.error().message());
  if (!key_file->empty()) {
    PreAuthKeyOptions opts;
    opts.reusable = *reusable;
    opts.ephemeral = *ephemeral;
    // The key is made after the start because keys live in the running server's memory; a key from
    // an earlier run is unknown to it.
    std::string key = (*server)->CreatePreAuthKey(opts) + "\n";
    int fd = ::open(key_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, so a file with half a key is not taken for a good
    // one.
    if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
      kiv::log::Fatalf("Failed to write {}", *key_file);
    }
    ::close(fd);
  }
  kiv::log::Printf("control server on {}", (*server)->URL());
  // From here either signal ends the polling loop, which looks at the flag every 100 ms, and Stop
  // then joins the server's threads.
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  while (!g_stop) ::usleep(100000);
  (*server)->Stop();
  return 0;
}

// Initialising this constant is what calls RegisterRole; its value is not used here.
const bool kRegistered = RegisterRole({"control", "Headscale-like control server (ts2021, register, map)", RunControl});

}  // namespace
}  // namespace kivlab
