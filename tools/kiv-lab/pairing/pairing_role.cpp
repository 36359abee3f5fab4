// kiv-lab pairing: an HTTPS pairing server on loopback, with its own test CA
// or a certificate from another lab CA (kiv-lab up's).
#include <csignal>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/flags.h"
#include "pairing/pairing_server.h"
#include "role.h"

namespace kivlab {
namespace {

// Appends to *out without clearing it, so callers pass an empty string. False means the file could
// not be opened.
bool ReadFileText(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// Fills the server's settings from the flags, settles which certificate to use, then serves until
// a signal arrives. Returns 1 for a file, certificate or listening failure and 0 after a normal
// stop.
int RunPairing(const std::vector<std::string>& args) {
  kiv::FlagSet fs("pairing", kiv::FlagErrorHandling::kExitOnError);
  std::string* listen = fs.String("listen", "127.0.0.1", "address to listen on (loopback)");
  int64_t* port = fs.Int("port", 0, "port to listen on (0: any free port)");
  std::string* ca_out = fs.String("ca-out", "kiv-lab-pairing-ca.pem", "file to write the test CA certificate to");
  std::string* cert_file = fs.String("cert", "", "serve HTTPS with this certificate (PEM) instead of making a CA");
  std::string* key_file = fs.String("key", "", "private key (PEM) of --cert");
  bool* plain = fs.Bool("http", false, "serve plain HTTP instead of HTTPS");
  std::string* login = fs.String("login-server", "https://headscale.lab.invalid", "control server URL handed out");
  std::string* auth_key = fs.String("auth-key", "", "pre-auth key handed out with every redeemed link");
  fs.MarkSecret("auth-key");
  std::string* cam_id = fs.String("camera-id", "cam-1", "identifier of the one camera (unless --cameras)");
  std::string* cam_name = fs.String("camera-name", "Lab camera", "display name of that camera");
  std::string* cam_addr = fs.String("camera-address", "100.64.0.10", "mesh address of that camera");
  bool* cam_online = fs.Bool("camera-online", true, "whether that camera is online");
  std::string* cameras_file = fs.String("cameras", "", "JSON file: array of {id, name, address, online}");
  std::string* on = fs.String("misbehave-on", "all", "endpoint that misbehaves: redeem, resolve or all");
  int64_t* status = fs.Int("status", 0, "answer with this HTTP status instead");
  std::string* redirect = fs.String("redirect", "", "answer with a 302 redirect to this URL");
  bool* oversize = fs.Bool("oversize", false, "answer JSON that ends beyond the client's read limit");
  bool* malformed = fs.Bool("malformed", false, "answer a body that is not JSON");
  int64_t* delay = fs.Int("delay-ms", 0, "wait this long before answering");
  bool* hostile_host = fs.Bool("hostile-hostname", false,
                               "hand out a host name holding escape sequences, other control characters and a NUL");
  fs.Parse(args);

  PairingServerConfig cfg;
  cfg.login_server = *login;
  cfg.auth_key = *auth_key;
  // A --cameras file replaces the single camera described by the --camera flags; the two are not
  // merged.
  if (!cameras_file->empty()) {
    std::string text;
    if (!ReadFileText(*cameras_file, &text)) {
      std::fprintf(stderr, "kiv-lab pairing: cannot read %s\n", cameras_file->c_str());
      return 1;
    }
    try {
      for (const auto& c : nlohmann::json::parse(text)) {
        // Missing fields take these defaults, so an entry with only an id is an online camera with
        // no name or address. A field of the wrong type throws and ends the run below.
        cfg.cameras.push_back({c.value("id", ""), c.value("name", ""), c.value("address", ""), c.value("online", true)});
      }
    } catch (const nlohmann::json::exception& e) {
      std::fprintf(stderr, "kiv-lab pairing: %s: %s\n", cameras_file->c_str(), e.what());
      return 1;
    }
  } else {
    cfg.cameras.push_back({*cam_id, *cam_name, *cam_addr, *cam_online});
  }
  cfg.misbehave_on = *on;
  cfg.status = static_cast<int>(*status);
  cfg.redirect = *redirect;
  cfg.oversize = *oversize;
  cfg.malformed = *malformed;
  cfg.delay_ms = static_cast<int>(*delay);
  if (*hostile_host) cfg.hostname = std::string(kHostileHostName);

  std::optional<CertAndKey> tls;
  bool own_ca = false;
  // One of the two flags is enough to come this way, so giving --cert without --key is reported as
  // an error rather than answered with a new CA. With --http both flags are ignored and tls stays
  // empty.
  const bool given_cert = !cert_file->empty() || !key_file->empty();
  if (!*plain && given_cert) {
    tls.emplace();
    // The pairs hold pointers into *tls, so it has to be emplaced before the loop. Each pass reads
    // one file straight into its field.
    for (auto [path, out] : {std::pair{cert_file, &tls->cert_pem}, std::pair{key_file, &tls->key_pem}}) {
      if (path->empty() || !ReadFileText(*path, out)) {
        std::fprintf(stderr, "kiv-lab pairing: cannot read %s\n", path->empty() ? "--cert and --key" : path->c_str());
        return 1;
      }
    }
  } else if (!*plain) {
    auto ca = LabCa::Create();
    // An error from Create is carried over into cert, so the one check below covers both steps.
    // Once cert is ok, ca is known to hold a value and may be dereferenced.
    auto cert = ca.ok() ? ca->IssueLocalhostCert() : kiv::Result<CertAndKey>(ca.error());
    if (!cert.ok()) {
      std::fprintf(stderr, "kiv-lab pairing: test CA: %s\n", cert.error().message().c_str());
      return 1;
    }
    // Written before the server starts, so the file is already in place when its name and the
    // ready line are printed.
    if (ca->WriteCertFile(*ca_out)) {
      std::fprintf(stderr, "kiv-lab pairing: cannot write %s\n", ca_out->c_str());
      return 1;
    }
    tls = std::move(*cert);
    own_ca = true;
  }
  // Signals are taken synchronously below, so block them before any thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask. A signal that arrives during startup stays pending
  // until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // An empty tls becomes a null pointer, the plain HTTP case. Because tls is declared before
  // server it is destroyed after it, so the pointer stays valid for the server's whole life.
  PairingServer server(cfg, tls ? &*tls : nullptr);
  std::string why;
  if (!server.Start(*listen, static_cast<int>(*port), &why)) {
    std::fprintf(stderr, "kiv-lab pairing: %s\n", why.c_str());
    return 1;
  }
  // Only a CA made here is announced; with --cert, ca-out was not written.
  if (own_ca) std::printf("ca-file %s\n", ca_out->c_str());
  std::printf("url %s\n", server.BaseUrl().c_str());
  std::printf("agent-link %s\n", server.IssueAgentLink().c_str());
  // Prints one link per configured camera, so a --cameras file with three entries gives three
  // lines, each with the camera's id before its link.
  for (const auto& c : cfg.cameras) std::printf("camera-link %s %s\n", c.id.c_str(), server.IssueCameraLink(c.id).c_str());
  // Comes last, so a program that reads up to this line has the URL and every link. The flush
  // pushes them out when stdout is a pipe.
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}

// Evaluated before main runs, so the role can be looked up by name there.
const bool kRegistered = RegisterRole({"pairing", "HTTPS pairing server with its own test CA", RunPairing});

}  // namespace
}  // namespace kivlab
