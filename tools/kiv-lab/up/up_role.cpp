// kiv-lab up: a whole local tailnet with simulated cameras, on loopback.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/filepath.h"
#include "common/flags.h"
#include "common/log.h"
#include "role.h"
#include "up/lab_world.h"

namespace kivlab {
namespace {

// Runs the lab from start to stop: flags become LabWorldOptions, LabWorld::Start brings the
// tailnet up, its description goes to lab.json, and the main thread then waits for signals while
// the lab runs. The order matters: signals are blocked before Start, and the ready line comes
// last. Returns 0 after SIGINT or SIGTERM; a failed start or a failed write of lab.json goes to
// Fatalf.
int RunUp(const std::vector<std::string>& args) {
  kiv::FlagSet flags("up", kiv::FlagErrorHandling::kExitOnError);
  auto* dir = flags.String("dir", "./kiv-lab-state", "directory for the lab's files (CA, node state, lab.json)");
  auto* cameras = flags.Int("cameras", 3, "number of simulated cameras");
  auto* forward = flags.String("forward", "",
                               "comma-separated TCP addresses of real cameras or simulators to put behind camera "
                               "nodes instead of built-in simulators");
  auto* width = flags.Int("width", 640, "frame width of the simulated cameras");
  auto* height = flags.Int("height", 360, "frame height of the simulated cameras");
  auto* fps = flags.Int("fps", 5, "frames a second of the simulated cameras");
  auto* api_key = flags.String("api-key", "", "Headscale API key to accept (default: a random one)");
  flags.MarkSecret("api-key");
  auto* verbose = flags.Bool("v", false, "log protocol events of the lab's servers and nodes");
  auto* regions = flags.Int("regions", 1, "relay regions (more than one: regions 1..N, cameras spread over them)");
  auto* latency = flags.String("region-latency", "", "comma-separated added latency in ms per region, e.g. 5,40,120");
  auto* loss = flags.String("region-loss", "", "comma-separated packet loss per region, 0..1");
  auto* refuse = flags.Int("refuse-region", 0, "a region whose relay refuses every connection");
  auto* embedded = flags.Bool("embedded-region", false,
                              "serve region 999 at /derp on the control server's HTTPS listener, as Headscale does");
  auto* online_window = flags.Int("online-window", 0,
                                  "ms: Online means a map request within this window (Headscale 0.22); 0: "
                                  "while the node's map stream is open");
  auto* update_delay = flags.Int("update-delay", 0, "ms by which running map streams learn of changes late");
  auto* derp_idle = flags.Int("derp-idle", 60000, "ms after which camera nodes close idle non-home relay connections");
  (void)flags.Parse(args);

  // Block the stop signals before any thread starts, and wait for them below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Fault hooks for tests: SIGUSR1 stops the control server, SIGUSR2
  // restarts the DERP relays, SIGHUP adds a region to the DERP map and
  // moves the last camera there, SIGRTMIN silences the last camera's node.
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGRTMIN);
  // New threads inherit this mask. The default action of each of these signals ends the process,
  // so a thread that left one unblocked could take the whole lab down instead of leaving the
  // signal for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  LabWorldOptions o;
  o.dir = *dir;
  o.cameras = static_cast<int>(*cameras);
  // Empty items are skipped: "a:1,,b:2" gives two addresses. The last item has no comma after it,
  // so its end is the text's size; start then becomes size + 1 and ends the loop.
  for (size_t start = 0; !forward->empty() && start <= forward->size();) {
    size_t comma = forward->find(',', start);
    if (comma == std::string::npos) comma = forward->size();
    if (comma > start) o.forward.push_back(forward->substr(start, comma - start));
    start = comma + 1;
  }
  o.frame_width = static_cast<int>(*width);
  o.frame_height = static_cast<int>(*height);
  o.fps = static_cast<int>(*fps);
  o.api_key = *api_key;
  o.verbose = *verbose;
  o.regions = static_cast<int>(*regions);
  // Unlike the loop for -forward, this keeps empty items, because an item's position says which
  // region it belongs to. A comma at the end therefore adds one more empty item.
  auto split = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0; !text.empty() && start <= text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      out.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return out;
  };
  // atoi turns an empty item into 0, so "5,,120" gives 5, 0 and 120, and the third region still
  // gets its 120 ms. Text that isn't a number also becomes 0 without an error.
  for (const auto& v : split(*latency)) o.region_latency_ms.push_back(std::atoi(v.c_str()));
  for (const auto& v : split(*loss)) o.region_loss.push_back(std::atof(v.c_str()));
  o.refuse_region = static_cast<int>(*refuse);
  o.embedded_region = *embedded;
  o.online_window_ms = static_cast<int>(*online_window);
  o.update_delay_ms = static_cast<int>(*update_delay);
  o.derp_idle_ms = static_cast<int>(*derp_idle);
  auto world = LabWorld::Start(o);
  // Fatalf has to end the process here, since everything below dereferences world.
  if (!world.ok()) kiv::log::Fatalf("kiv-lab up: {}", world.error().message());

  std::string json = (*world)->Describe() + "\n";
  std::string path = kiv::filepath::Join(*dir, "lab.json");
  // lab.json holds the pre-auth and API keys: owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure, so a reader isn't pointed at half a JSON document.
  if (fd < 0 || ::write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
    kiv::log::Fatalf("kiv-lab up: write {}", path);
  }
  ::close(fd);

  std::printf("kiv-lab tailnet is up\n");
  std::printf("  login server:  %s\n", (*world)->LoginServer().c_str());
  std::printf("  headscale API: %s\n", (*world)->HeadscaleURL().c_str());
  std::printf("  test CA:       %s (export SSL_CERT_FILE=%s)\n", (*world)->CaFile().c_str(), (*world)->CaFile().c_str());
  std::printf("  pairing:       %s\n", (*world)->PairingURL().c_str());
  // The console output names the file and leaves out the keys and links themselves.
  std::printf("  pre-auth key, API key, an Agent link and a link per camera: in %s\n", path.c_str());
  std::printf("  more links:    GET %s/lab/links?kind=agent (or ?kind=camera&camera=<id>)\n",
              (*world)->PairingURL().c_str());
  for (const auto& c : (*world)->Cameras()) {
    std::printf("  camera %-10s %s:8080 (id %s)\n", c.name.c_str(), c.ip.c_str(), c.id.c_str());
  }
  // By now lab.json is written and closed, so a script that waits for this line can read it at
  // once. The flush below matters when stdout is a pipe or a file, where the line would otherwise
  // sit in the buffer while the loop waits.
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  // The hooks run here one at a time. A signal that arrives during a hook stays pending until the
  // next sigwait. Ordinary signals don't queue, so two SIGHUPs sent while one is being handled add
  // one region, not two; SIGRTMIN does queue.
  for (;;) {
    sigwait(&stop, &sig);
    // In glibc SIGRTMIN is a function call and not a constant, so it could not be a case label in
    // a switch.
    if (sig == SIGUSR1) {
      (*world)->StopControl();
      kiv::log::Line("kiv-lab up: control server stopped");
    } else if (sig == SIGHUP) {
      // A failure here, as with the relay restart below, is only logged, and the loop goes on
      // waiting for the next signal.
      auto id = (*world)->AddRegionAndMoveCamera();
      kiv::log::Line(id.ok() ? "kiv-lab up: region " + std::to_string(*id) + " added; last camera moved there"
                             : "kiv-lab up: adding a region failed: " + id.error().message());
    } else if (sig == SIGRTMIN) {
      (*world)->SilenceLastCamera();
      kiv::log::Line("kiv-lab up: last camera silenced");
    } else if (sig == SIGUSR2) {
      kiv::Error e = (*world)->RestartDerp();
      kiv::log::Line(e ? "kiv-lab up: DERP relay restart failed: " + e.message() : "kiv-lab up: DERP relay restarted");
    } else {
      // Of the signals in the set only SIGINT and SIGTERM are left. A hook signal added to the set
      // also needs its own branch above, or it stops the lab.
      break;
    }
  }
  kiv::log::Line("kiv-lab up: stopping");
  (*world)->Stop();
  return 0;
}

// The initialiser runs during static initialisation, so the role is registered without any other
// code having to name RunUp.
const bool kRegistered = RegisterRole({"up", "a whole local tailnet: control, DERP, Headscale API, cameras", RunUp});

}  // namespace
}  // namespace kivlab
