// kiv-lab headscale: a stand-in for the Headscale REST API's node listing.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "headscale/headscale_server.h"
#include "role.h"

namespace kivlab {
namespace {

// Returns 2 for bad usage, 1 when the nodes cannot be read or parsed or the server cannot listen,
// and 0 after SIGINT or SIGTERM has stopped it.
int RunHeadscale(const std::vector<std::string>& args) {
  kiv::FlagSet fs("headscale", kiv::FlagErrorHandling::kExitOnError);
  std::string* listen = fs.String("listen", "127.0.0.1", "address to listen on (loopback)");
  int64_t* port = fs.Int("port", 0, "port to listen on (0: any free port)");
  std::string* api_key = fs.String("api-key", "", "the API key clients must send as a bearer token (required)");
  fs.MarkSecret("api-key");
  std::string* api = fs.String("api", "node", "listing path: node (0.23 and later) or machine (up to 0.22)");
  int64_t* bad_key = fs.Int("bad-key-status", 401, "status for a wrong key (500 before 0.27)");
  std::string* nodes_file = fs.String("nodes", "", "JSON file: array of {name, givenName, online, ipAddresses}");
  std::string* nodes_json = fs.String("nodes-json", "", "the same array given inline");
  fs.Parse(args);

  if (api_key->empty() || (*api != "node" && *api != "machine")) {
    std::fprintf(stderr, "kiv-lab headscale: --api-key is required and --api is node or machine\n");
    return 2;
  }
  HeadscaleConfig cfg;
  cfg.api_key = *api_key;
  cfg.machine_api = *api == "machine";
  cfg.bad_key_status = static_cast<int>(*bad_key);
  // A file given with --nodes replaces the inline text. With neither, or with an empty file,
  // parsing is skipped and the server lists no nodes.
  std::string text = *nodes_json;
  if (!nodes_file->empty()) {
    FILE* f = std::fopen(nodes_file->c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "kiv-lab headscale: cannot read %s\n", nodes_file->c_str());
      return 1;
    }
    char buf[4096];
    size_t n;
    text.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  if (!text.empty()) {
    std::string why;
    if (!ParseHeadscaleNodes(text, &cfg.nodes, &why)) {
      std::fprintf(stderr, "kiv-lab headscale: nodes: %s\n", why.c_str());
      return 1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so this has to come before Start creates the serving thread.
  // Otherwise that thread could take the signal, whose default action ends the process, and
  // sigwait would not get to run Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  HeadscaleServer server(cfg);
  std::string why;
  if (!server.Start(*listen, static_cast<int>(*port), &why)) {
    std::fprintf(stderr, "kiv-lab headscale: %s\n", why.c_str());
    return 1;
  }
  // Printed only once Start has succeeded, so the URL holds the port really bound, also for --port
  // 0. The flush matters when stdout is a pipe, which is fully buffered.
  std::printf("url %s\nready\n", server.BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}

// The initializer runs before main, which is how the role gets into the registry without main
// naming it.
const bool kRegistered = RegisterRole({"headscale", "stand-in for the Headscale REST API node listing", RunHeadscale});

}  // namespace
}  // namespace kivlab
