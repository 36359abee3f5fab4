/*
 * Takes one picture from a camera and saves it to a file. An address given as operand starts a
 * node from the node flags; otherwise a paired camera is chosen and the node starts from that
 * camera's own directory and settings. Both paths fill in the same address and node, and
 * connecting, capturing and writing are shared from there. Failures end the process on the spot,
 * so the closing steps at the end run only after success.
 */
#include <cstdio>
#include <string>

#include "camera/connect.h"
#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "pairing/linked_cameras.h"
#include "pairing/start_paired_node.h"
#include "tsnode/node.h"

namespace kiv::cli {

void CmdFrame(const Args& args) {
  FlagSet fs("frame", FlagErrorHandling::kExitOnError);
  std::string* out = fs.String("o", "frame.jpg", "Output file path");
  std::string* device = fs.String("device", "", "paired camera name or ID");
  int64_t* camera_port = fs.Int("camera-port", 8080, "Camera TCP port");
  NodeFlags nf = RegisterNodeFlags(fs);
  (void)fs.Parse(args);

  // The operand and --device both select the camera, so giving the two together is refused, as is
  // a second operand.
  if (fs.NArg() > 1 || (!device->empty() && fs.NArg() > 0)) {
    log::Fatal("Usage: kiv-client frame [-o output.jpg] [--device NAME]");
  }

  Scope scope = Scope::Background().WithCancel();
  std::string ip;
  // Holds a placeholder error until one of the two branches below assigns the real result.
  Result<tsnode::StartedNode> started = Error::New("no node");
  // An empty operand counts as none and leads to the paired cameras.
  if (!fs.Arg(0).empty()) {
    ip = fs.Arg(0);
    started = StartNode(scope, nf);
  } else {
    auto cameras = pairing::LinkedCameras(scope, *nf.state_dir);
    if (!cameras.ok()) log::Fatal(cameras.error().message());
    pairing::LinkedCamera chosen;
    if (Error e = pairing::ChooseCamera(*cameras, *device, &chosen)) log::Fatal(e.message());
    if (!chosen.addr) log::Fatal("The paired camera has no available network address");
    ip = *chosen.addr;
    started = pairing::StartPairedNode(scope, chosen.dir, chosen.node);
  }
  if (!started.ok()) log::Fatalf("{}: {}", tsnode::kComponentWord, started.error().message());

  auto cam = camera::ConnectCamera(**started, "camera", ip, static_cast<int>(*camera_port));
  if (!cam.ok()) log::Fatalf("Failed to connect: {}", cam.error().message());

  auto frame = (*cam)->Capture();
  if (!frame.ok()) log::Fatalf("Capture failed: {}", frame.error().message());

  if (Error e = WriteFile(*out, (*frame)->Data())) log::Fatalf("Failed to write file: {}", e.message());

  std::string line = fmt::format("Frame saved to {} ({} bytes", *out, (*frame)->Data().size());
  if (!(*frame)->Resolution().empty()) line += ", " + (*frame)->Resolution();
  line += ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  (*cam)->Close();
  // The session is closed before this: its Close waits for the reader to finish, so the node is
  // not released under a running read.
  started->Release();
  scope.Cancel();
}

}  // namespace kiv::cli
