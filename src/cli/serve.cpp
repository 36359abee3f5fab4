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

void cmdServe(const Args& args) {
  FlagSet fs("serve", FlagErrorHandling::ExitOnError);
  bool* discover = fs.Bool("discover", false, "Auto-discover cameras via Headscale");
  std::string* headscaleURL = fs.String("headscale-url", envOrDefault("HEADSCALE_URL", ""), "Headscale server URL");
  std::string* apiKey = fs.String("api-key", envOrDefault("HEADSCALE_API_KEY", ""), "Headscale API key");
  fs.MarkSecret("api-key");
  int64_t* port = fs.Int("port", 9090, "Local Web UI port");
  int64_t* cameraPort = fs.Int("camera-port", 8080, "Camera TCP port");
  nodeFlags nf = registerNodeFlags(fs);
  (void)fs.Parse(args);
  const std::string cameraIP = fs.Arg(0);

  Scope ctx = Scope::Background().WithCancel();
  handleSignals([ctx] { ctx.Cancel(); });

  auto started = startNode(ctx, nf);
  if (!started.ok()) log::Fatalf("{}: {}", tsnode::kComponentWord, started.error().message());
  tsnode::Node* node = started->get();
  log::Printf("Joined tailnet as {} (IPv4={})", tsnode::Hostname(node), tsnode::IPv4(node));

  webui::Config cfg;
  cfg.Port = *port;
  cfg.CameraIP = cameraIP;
  cfg.CameraPort = *cameraPort;
  cfg.Dialer = node;

  std::optional<discovery::Registry> registry;
  std::unique_ptr<webui::CameraLister> lister;
  if (*discover) {
    if (headscaleURL->empty() || apiKey->empty()) {
      log::Fatal("--discover requires --headscale-url and --api-key (or env vars)");
    }
    registry.emplace(discovery::NewRegistry(*headscaleURL, *apiKey));
    lister = std::make_unique<webui::RegistryLister<discovery::Registry>>(*registry);
    cfg.Registry = lister.get();
  }

  if (cameraIP.empty() && !*discover) {
    std::printf("Hint: specify a camera IP or use --discover to auto-detect cameras\n");
    std::printf("Starting Web UI on http://localhost:%lld\n", static_cast<long long>(*port));
  } else if (cameraIP.empty()) {
    std::printf("Starting Web UI on http://localhost:%lld (discovery mode)\n", static_cast<long long>(*port));
  } else {
    std::printf("Starting Web UI on http://localhost:%lld/?camera=%s\n", static_cast<long long>(*port),
                cameraIP.c_str());
  }
  std::fflush(stdout);

  auto server = webui::Server::New(cfg);
  Error e = server->ListenAndServe();
  log::Fatalf("Server error: {}", e.message());
}

}  // namespace kiv::cli
