/*
 * Joins the mesh and then serves the local web UI, which reaches cameras through the node as its
 * dialer. Signal handling comes first, so an interrupt during the join already cancels the scope.
 * The server configuration holds raw pointers to the node and the camera lister; both belong to
 * locals declared before the server, which therefore outlive it.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/node_flags.h"
#include "cli/signals.h"
#include "common/flags.h"
#include "common/log.h"
#include "discovery/registry.h"
#include "tsnode/node.h"
#include "webui/camera_lister.h"
#include "webui/server.h"

namespace kiv::cli {

void CmdServe(const Args& args) {
  FlagSet fs("serve", FlagErrorHandling::kExitOnError);
  bool* discover = fs.Bool("discover", false, "Auto-discover cameras via Headscale");
  std::string* headscale_url = fs.String("headscale-url", EnvOrDefault("HEADSCALE_URL", ""), "Headscale server URL");
  std::string* api_key = fs.String("api-key", EnvOrDefault("HEADSCALE_API_KEY", ""), "Headscale API key");
  fs.MarkSecret("api-key");
  int64_t* port = fs.Int("port", 9090, "Local Web UI port");
  int64_t* camera_port = fs.Int("camera-port", 8080, "Camera TCP port");
  NodeFlags nf = RegisterNodeFlags(fs);
  (void)fs.Parse(args);
  const std::string camera_ip = fs.Arg(0);

  Scope scope = Scope::Background().WithCancel();
  // The callback gets its own copy of the scope because it runs later, on the signal watcher's
  // thread.
  HandleSignals([scope] { scope.Cancel(); });

  auto started = StartNode(scope, nf);
  if (!started.ok()) log::Fatalf("{}: {}", tsnode::kComponentWord, started.error().message());
  // Borrowed: the started object keeps ownership and must stay alive while the server dials
  // through this pointer.
  tsnode::Node* node = started->get();
  log::Printf("Joined tailnet as {} (IPv4={})", tsnode::Hostname(node), tsnode::IPv4(node));

  webui::Config cfg;
  cfg.port = *port;
  cfg.camera_ip = camera_ip;
  cfg.camera_port = *camera_port;
  cfg.dialer = node;

  // Declared outside the if block, so that the registry and the lister built on it last as long as
  // the server.
  std::optional<discovery::Registry> registry;
  std::unique_ptr<webui::CameraLister> lister;
  if (*discover) {
    if (headscale_url->empty() || api_key->empty()) {
      log::Fatal("--discover requires --headscale-url and --api-key (or env vars)");
    }
    registry.emplace(discovery::NewRegistry(*headscale_url, *api_key));
    lister = std::make_unique<webui::RegistryLister<discovery::Registry>>(*registry);
    cfg.registry = lister.get();
  }

  // A camera IP decides the printed URL even when --discover is also set; the lister is still
  // configured in that case.
  if (camera_ip.empty() && !*discover) {
    std::printf("Hint: specify a camera IP or use --discover to auto-detect cameras\n");
    std::printf("Starting Web UI on http://localhost:%lld\n", static_cast<long long>(*port));
  } else if (camera_ip.empty()) {
    std::printf("Starting Web UI on http://localhost:%lld (discovery mode)\n", static_cast<long long>(*port));
  } else {
    std::printf("Starting Web UI on http://localhost:%lld/?camera=%s\n", static_cast<long long>(*port),
                camera_ip.c_str());
  }
  // Stdout is fully buffered when it is a pipe or file, so without this the URL could stay unseen
  // while the server blocks.
  std::fflush(stdout);

  auto server = webui::Server::New(cfg);
  Error e = server->ListenAndServe();
  // A return from ListenAndServe is treated as fatal; the ordinary way out is the signal watcher.
  log::Fatalf("Server error: {}", e.message());
}

}  // namespace kiv::cli
