// Runs the bridge without a mesh node, for the browser tests and by hand:
// sessions dial plain TCP, and an in-process simulated camera can stand in
// for a real one. Prints "READY <port> <camera port>" once it listens, and
// stops when standard input closes.
//
//   webui_bridge [--listen HOST] [--port N] [--camera IP] [--camera-port N]
//                [--sim] [--sim-error-answers] [--sim-fps N]
//                [--list name=ip,...] [--list-fails] [--repeat-ms N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/protocol.h"
#include "camera/simulator.h"
#include "common/log.h"
#include "webui/server.h"

namespace {

using kiv::webui::CameraEntry;

// Stands in for the real camera registry and answers from memory. main fills the list from --list
// and sets fail for --list-fails; fail is checked first, so it wins when both flags are given.
class FixedLister : public kiv::webui::CameraLister {
 public:
  std::vector<CameraEntry> list;
  bool fail = false;
  kiv::Result<std::vector<CameraEntry>> DiscoverCameras() override {
    if (fail) return kiv::Error::New("headscale request: lab registry switched off");
    return list;
  }
};

// Exits with 2 for bad arguments, while main returns 1 when the simulator or the server cannot
// start.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "webui_bridge: " << why << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::webui::Config cfg;
  kiv::webui::Tuning tuning;
  tuning.listen_host = "127.0.0.1";
  bool sim = false;
  kivlab::camera::SimulatorOptions sim_options;
  sim_options.event_every = std::chrono::milliseconds(0);
  FixedLister lister;
  bool use_lister = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    // Advances the shared index, so the loop's own ++i then steps past the value. With "--port
    // 8080" at i = 0 it returns args[1] and leaves i at 1, and the next flag is read at 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) Usage(args[i] + " needs a value");
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "--listen") {
      tuning.listen_host = value();
    } else if (a == "--port") {
      cfg.port = std::stoll(value());
    } else if (a == "--camera") {
      cfg.camera_ip = value();
    } else if (a == "--camera-port") {
      cfg.camera_port = std::stoll(value());
    } else if (a == "--sim") {
      sim = true;
    } else if (a == "--sim-error-answers") {
      sim_options.error_answer_flags = kiv::camera::kFlagResponse | kiv::camera::kFlagError;
    } else if (a == "--sim-fps") {
      sim_options.fps = std::stoi(value());
    } else if (a == "--list") {
      use_lister = true;
      std::string pairs = value();
      size_t start = 0;
      // For "a=x,b=y" the first comma is at 3, giving the item "a=x", and start moves to 4 for
      // "b=y". A trailing comma is harmless, as start then equals the size and ends the loop.
      while (start < pairs.size()) {
        size_t comma = pairs.find(',', start);
        std::string item = pairs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) Usage("--list wants name=ip pairs");
        lister.list.push_back(CameraEntry{item.substr(0, eq), item.substr(eq + 1)});
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--list-fails") {
      use_lister = true;
      lister.fail = true;
    } else if (a == "--repeat-ms") {
      tuning.stream_repeat = std::chrono::milliseconds(std::stoll(value()));
    } else {
      Usage("unknown argument " + a);
    }
  }

  std::unique_ptr<kivlab::camera::CameraSimulator> camera;
  if (sim) {
    camera = std::make_unique<kivlab::camera::CameraSimulator>(sim_options);
    if (auto err = camera->Start()) {
      std::cerr << "webui_bridge: simulator: " << err.message() << "\n";
      return 1;
    }
    // The simulator's port replaces one given by --camera-port, but an address given by --camera
    // is kept.
    cfg.camera_port = camera->Port();
    if (cfg.camera_ip.empty()) cfg.camera_ip = "127.0.0.1";
  }
  // The config holds a plain pointer, so lister must outlive the server; it does, being a local of
  // main declared earlier.
  if (use_lister) cfg.registry = &lister;

  auto server = kiv::webui::Server::New(cfg, tuning);
  // Listening comes before the thread and the READY line, so the printed port is already bound.
  if (auto err = server->Listen()) {
    std::cerr << "webui_bridge: " << err.message() << "\n";
    return 1;
  }
  std::thread serving([&] {
    if (auto err = server->Serve()) kiv::log::Printf("serve: {}", err.message());
  });
  // std::endl flushes, so a parent reading through a pipe sees the line at once. The camera port
  // is 0 without --sim.
  std::cout << "READY " << server->BoundPort() << " " << (camera ? camera->Port() : 0) << std::endl;

  char buf[256];
  // Input is thrown away; only its end, or a read error, leaves the loop.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server->Shutdown();
  // The thread uses server by reference, so it must be joined before the reset. The camera stops
  // last, once no session can need it.
  serving.join();
  server.reset();
  if (camera) camera->Stop();
  return 0;
}
