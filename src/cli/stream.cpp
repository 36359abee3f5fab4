/*
 * Saves frames from one camera as JPEG files until the requested number is written or the stream
 * ends. The output directory is created before the node starts, so a bad path fails without
 * joining the mesh. Frames are then taken one at a time, written, counted and reported, and the
 * camera, node and scope are closed in that order.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "camera/connect.h"
#include "cli/commands.h"
#include "cli/node_flags.h"
#include "common/files.h"
#include "common/filepath.h"
#include "common/flags.h"
#include "common/log.h"
#include "tsnode/node.h"

namespace kiv::cli {

namespace {

// Wall-clock time since the Unix epoch; it can step backwards if the system clock is adjusted.
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void CmdStream(const Args& args) {
  FlagSet fs("stream", FlagErrorHandling::kExitOnError);
  std::string* dir = fs.String("d", "./frames", "Output directory for frames");
  int64_t* count = fs.Int("count", 10, "Number of frames to save (0 = unlimited)");
  int64_t* fps = fs.Int("fps", 1, "Requested FPS (sent to camera)");
  int64_t* camera_port = fs.Int("camera-port", 8080, "Camera TCP port");
  NodeFlags nf = RegisterNodeFlags(fs);
  (void)fs.Parse(args);

  std::string ip = fs.Arg(0);
  if (ip.empty()) log::Fatal("Usage: kiv-client stream <camera-ip> [-d dir] [--count N]");

  if (Error e = MkdirAll(*dir, 0755)) log::Fatalf("Failed to create directory {}: {}", *dir, e.message());

  Scope scope = Scope::Background().WithCancel();
  auto started = StartNode(scope, nf);
  if (!started.ok()) log::Fatalf("{}: {}", tsnode::kComponentWord, started.error().message());

  auto cam = camera::ConnectCamera(**started, "camera", ip, static_cast<int>(*camera_port));
  if (!cam.ok()) log::Fatalf("Failed to connect: {}", cam.error().message());

  // Zero or less sends no request and leaves the camera's own rate. A refused request is only a
  // warning, and streaming goes on.
  if (*fps > 0) {
    if (Error e = (*cam)->SetFPS(*fps)) log::Printf("Warning: failed to set FPS: {}", e.message());
  }

  std::printf("Streaming from %s, saving to %s ...\n", ip.c_str(), dir->c_str());
  std::fflush(stdout);

  int64_t saved = 0;
  while (auto frame = (*cam)->Frames().Take()) {
    const auto& f = **frame;
    // Index 7 gives "frame_00007_" followed by the milliseconds; an index over five digits is
    // written in full, not cut.
    std::string name = fmt::format("frame_{:05d}_{}.jpg", f.Index(), NowMillis());
    std::string path = filepath::Join(*dir, name);
    if (Error e = WriteFile(path, f.Data())) {
      log::Printf("Failed to write {}: {}", path, e.message());
      // A failed write skips the counter, so --count 10 means ten files written, not ten frames
      // received.
      continue;
    }
    ++saved;
    std::printf("  [%lld] %s (%zu bytes, %s)\n", static_cast<long long>(saved), path.c_str(), f.Data().size(),
                f.Resolution().c_str());
    std::fflush(stdout);
    // With a count of zero or less this never breaks, and the loop runs until Take yields no
    // frame.
    if (*count > 0 && saved >= *count) break;
  }
  std::printf("\nSaved %lld frames to %s\n", static_cast<long long>(saved), dir->c_str());
  std::fflush(stdout);

  (*cam)->Close();
  started->Release();
  scope.Cancel();
}

}  // namespace kiv::cli
