/*
 * Asks one camera for its status over the mesh and prints the answer. Each step needs the one
 * before it: parsed flags, a started node, a camera connection, then the request. Failures end the
 * process with a message, and teardown runs in the opposite order.
 */
#include <cstdio>
#include <string>

#include "camera/connect.h"
#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/console.h"
#include "common/flags.h"
#include "common/json_text.h"
#include "common/log.h"
#include "tsnode/node.h"

namespace kiv::cli {

void CmdStatus(const Args& args) {
  FlagSet fs("status", FlagErrorHandling::kExitOnError);
  int64_t* camera_port = fs.Int("camera-port", 8080, "Camera TCP port");
  NodeFlags nf = RegisterNodeFlags(fs);
  (void)fs.Parse(args);

  std::string ip = fs.Arg(0);
  if (ip.empty()) log::Fatal("Usage: kiv-client status <camera-ip>");

  Scope scope = Scope::Background().WithCancel();
  auto started = StartNode(scope, nf);
  if (!started.ok()) log::Fatalf("{}: {}", tsnode::kComponentWord, started.error().message());

  auto cam = camera::ConnectCamera(**started, "camera", ip, static_cast<int>(*camera_port));
  if (!cam.ok()) log::Fatalf("Failed to connect: {}", cam.error().message());

  auto status = (*cam)->GetStatus();
  if (!status.ok()) log::Fatalf("Failed to get status: {}", status.error().message());

  // The camera's own text: written as it came unless stdout is a terminal.
  std::optional<std::string> pretty = ReindentJSON(*status);
  // Text that cannot be reindented as JSON is still printed, just as the camera sent it.
  std::string out = pretty ? *pretty : *status;
  out.push_back('\n');
  (void)PrintPeerText(stdout, out);

  (*cam)->Close();
  // The node goes after the camera is closed, since the camera's connection runs through it.
  started->Release();
  scope.Cancel();
}

}  // namespace kiv::cli
