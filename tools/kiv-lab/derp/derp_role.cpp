// kiv-lab derp: the lab's DERP relay on its own, with a fresh test CA.
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "derp/derp_server.h"
#include "lab_ca.h"
#include "role.h"

namespace kivlab {
namespace {

// The caller picks the stream: help that was asked for goes to stdout, while help after a bad
// argument goes to stderr and leaves stdout to the JSON map.
void PrintDerpUsage(FILE* out) {
  std::fprintf(out,
               "Usage: kiv-lab derp [options]\n\n"
               "Runs a DERP relay over TLS on loopback with a fresh test CA, prints the\n"
               "relay's DERP map as one JSON line, and runs until interrupted.\n\n"
               "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0, any free port)\n"
               "  --ca-cert FILE      where to write the test CA certificate (default kiv-lab-ca.pem)\n"
               "  --region ID         region ID in the printed map (default 999)\n"
               "  --latency MS        every relayed packet and latency-check answer waits\n"
               "                      this many milliseconds, as a relay that far away (default 0)\n");
}

// Returns 0 after help or a stop signal and 2 for a bad argument. Setup failures go to Fatalf, and
// the code after each one uses the result at once, so it relies on Fatalf not returning.
int RunDerp(const std::vector<std::string>& args) {
  std::string listen = "127.0.0.1:0", ca_path = "kiv-lab-ca.pem";
  int region = 999;
  int latency_ms = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      PrintDerpUsage(stdout);
      return 0;
    }
    // Every option left at this point takes a value, so a known option in last place is refused
    // just like an unknown one.
    if (i + 1 >= args.size() || (a != "--listen" && a != "--ca-cert" && a != "--region" && a != "--latency")) {
      std::fprintf(stderr, "kiv-lab derp: bad argument %s\n", a.c_str());
      PrintDerpUsage(stderr);
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--listen") listen = v;
    if (a == "--ca-cert") ca_path = v;
    if (a == "--latency") {
      try {
        size_t used = 0;
        // stoi stops at the first character it cannot use: "50ms" gives 50 with used at 2 of 4,
        // and the length check turns that into -1, which the range check refuses.
        latency_ms = std::stoi(v, &used);
        if (used != v.size()) latency_ms = -1;
      } catch (...) {
        latency_ms = -1;
      }
      if (latency_ms < 0 || latency_ms > 60000) {
        std::fprintf(stderr, "kiv-lab derp: bad latency %s (0..60000 ms)\n", v.c_str());
        return 2;
      }
    }
    if (a == "--region") {
      try {
        region = std::stoi(v);
      } catch (...) {
        region = 0;
      }
      if (region <= 0) {
        std::fprintf(stderr, "kiv-lab derp: bad region %s\n", v.c_str());
        return 2;
      }
    }
  }
  // The last colon splits host from port, so "[::1]:8443" keeps its inner colons in the host. With
  // no colon the port becomes -1 and ends in the same catch as an unreadable number.
  size_t colon = listen.rfind(':');
  DerpServerConfig config;
  try {
    config.listen_host = listen.substr(0, colon);
    int port = colon == std::string::npos ? -1 : std::stoi(listen.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    config.port = static_cast<uint16_t>(port);
  } catch (...) {
    std::fprintf(stderr, "kiv-lab derp: bad listen address %s\n", listen.c_str());
    return 2;
  }
  // The server parses the host with inet_pton, which takes no brackets: "[::1]" becomes "::1".
  if (config.listen_host.size() > 2 && config.listen_host.front() == '[') {
    config.listen_host = config.listen_host.substr(1, config.listen_host.size() - 2);
  }

  config.added_latency = std::chrono::milliseconds(latency_ms);
  auto ca = LabCa::Create();
  if (!ca) kiv::log::Fatalf("derp: {}", ca.error().message());
  // Written before the map is printed, so whoever reads the JSON line can already load the
  // certificate.
  if (auto e = ca->WriteCertFile(ca_path)) kiv::log::Fatalf("derp: {}", e.message());
  auto cert = ca->IssueLocalhostCert();
  if (!cert) kiv::log::Fatalf("derp: {}", cert.error().message());
  config.cert_pem = cert->cert_pem;
  config.key_pem = cert->key_pem;

  // Signals are taken by sigwait below, so no other thread may see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of their creator, so this has to come before Start. A signal that
  // arrives before sigwait stays pending and is taken there.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = DerpServer::Start(config);
  if (!server) kiv::log::Fatalf("derp: {}", server.error().message());
  kiv::mesh::derp::DerpMap map;
  // Region reports the port that was really bound, so the map can only be built after Start, above
  // all when port 0 was asked for.
  map.regions[region] = (*server)->Region(region);
  kiv::log::Printf("derp relay listening on {}:{}, CA certificate in {}", config.listen_host, (*server)->Port(),
                   ca_path);
  std::printf("%s\n", kiv::mesh::derp::DerpMapToJson(map).dump().c_str());
  // Into a pipe stdout is fully buffered, and sigwait blocks next; without the flush a reader
  // would not see the map.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Close();
  return 0;
}

// Runs during static initialization, which is how the role gets listed without other code naming
// RunDerp.
const bool kRegistered = RegisterRole({"derp", "DERP relay over TLS with a test CA", RunDerp});

}  // namespace
}  // namespace kivlab
