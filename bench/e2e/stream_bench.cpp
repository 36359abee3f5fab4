// `kiv-client stream --count N --fps F` over the lab tailnet: frames a
// second between the first and the last saved frame, whole-process time and
// peak RSS. Baseline in the same run: an in-process camera session that asks
// the same simulator (over plain loopback TCP, no tailnet) for the same rate
// and writes the same number of frames to files.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "camera/session.h"
#include "common/tcp.h"

namespace {

using namespace std::chrono_literals;
using kivbench::Clock;
using kivbench::MsSince;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 30;  // the simulator's ceiling
  const int width = argc > 3 ? std::atoi(argv[3]) : 1280;
  const int height = argc > 4 ? std::atoi(argv[4]) : 720;
  kivbench::Lab lab({.cameras = 1, .fps = fps, .width = width, .height = height});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    return 1;
  }
  const std::string client = kivbench::BinDir() + "/kiv-client";
  const std::string cam_ip = lab.CameraIP(0);
  const auto sim = *kiv::SplitHostPort(lab.SimulatorAddr(0));
  std::printf("%d frames at %d fps requested, %dx%d; camera %s\n\n", count, fps, width, height, cam_ip.c_str());

  // Baseline: plain loopback TCP straight to the simulator.
  double tcp_fps = 0, tcp_total_ms = 0;
  size_t tcp_bytes = 0;
  {
    kivbench::TempDir out;
    kiv::TcpDialer tcp;
    const auto t0 = Clock::now();
    auto cam = kiv::camera::Camera::New("bench", sim.first, std::stoi(sim.second));
    cam->SetDialer(&tcp);
    if (kiv::Error e = cam->ConnectContext(kiv::Scope::Background().WithTimeout(15s))) {
      std::fprintf(stderr, "connect: %s\n", e.message().c_str());
      return 1;
    }
    (void)cam->SetFPS(fps);
    Clock::time_point first{};
    int saved = 0;
    while (auto frame = cam->Frames().Take()) {
      const auto& f = **frame;
      std::ofstream(out / ("frame_" + std::to_string(f.Index()) + ".jpg"), std::ios::binary)
          .write(reinterpret_cast<const char*>(f.Data().data()), static_cast<std::streamsize>(f.Data().size()));
      tcp_bytes += f.Data().size();
      if (++saved == 1) first = Clock::now();
      if (saved >= count) break;
    }
    const auto last = Clock::now();
    cam->Close();
    tcp_total_ms = MsSince(t0, Clock::now());
    tcp_fps = (saved - 1) / (MsSince(first, last) / 1000.0);
  }

  // kiv-client stream over the tailnet.
  kivbench::TempDir home;
  std::vector<std::string> args = {"stream", "-d", home / "frames", "--count", std::to_string(count), "--fps",
                                   std::to_string(fps)};
  for (auto& f : lab.NodeFlags(home / "state", "bench-stream")) args.push_back(f);
  args.push_back(cam_ip);
  const std::string last_line = "  [" + std::to_string(count) + "] ";
  auto r = kivbench::Run(client, args, lab.ClientEnv(home.path()),
                         {{2, "mesh up:"}, {1, "  [1] "}, {1, last_line}, {1, "Saved "}}, 120000);
  size_t files = 0, bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "frames")) {
    ++files;
    bytes += e.file_size();
  }
  if (r.status != 0 || !r.marker_ms[1] || !r.marker_ms[2]) {
    std::fprintf(stderr, "stream failed (%d): %s\n", r.status, r.err.c_str());
    return 1;
  }
  const double mesh_fps = (count - 1) / ((*r.marker_ms[2] - *r.marker_ms[1]) / 1000.0);

  std::printf("%-52s %12s %12s %12s %10s\n", "measurement", "frames/s", "total ms", "MB", "peak RSS");
  std::printf("%-52s %12.2f %12.0f %12.1f %10s\n", "baseline: camera session over loopback TCP", tcp_fps, tcp_total_ms,
              static_cast<double>(tcp_bytes) / 1e6, "-");
  std::printf("%-52s %12.2f %12.0f %12.1f %7.1f MiB\n", "kiv-client stream over the tailnet (whole process)", mesh_fps,
              r.wall_ms, static_cast<double>(bytes) / 1e6, static_cast<double>(r.max_rss_kb) / 1024.0);
  std::printf("  tailnet/TCP frames a second: %.3f; mesh up at %.0f ms, first frame at %.0f ms; %zu files written\n",
              mesh_fps / tcp_fps, r.marker_ms[0].value_or(-1), *r.marker_ms[1], files);
  return 0;
}
