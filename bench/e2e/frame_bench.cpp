// `kiv-client frame` against a lab camera, whole process from start to the
// file written (a fresh node registration each run), with its peak RSS.
// Baselines in the same run: `kiv-client version` (starting the program at
// all) and an in-process camera session that captures the same camera's
// picture over plain loopback TCP straight from its simulator and writes it.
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

// The first argument sets the number of runs, 20 without it. Each run takes one sample of the two
// baselines and one of the frame command, so all three see the same machine and lab conditions.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  kivbench::Lab lab({.cameras = 1, .fps = 5});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    return 1;
  }
  const std::string client = kivbench::BinDir() + "/kiv-client";
  const std::string cam_ip = lab.CameraIP(0);
  const auto sim = *kiv::SplitHostPort(lab.SimulatorAddr(0));
  std::printf("camera %s (simulator %s:%s), %d runs\n\n", cam_ip.c_str(), sim.first.c_str(), sim.second.c_str(), runs);

  std::vector<double> version_ms, tcp_ms, up_ms, saved_ms, exit_ms;
  long rss = 0, version_rss = 0;
  size_t bytes = 0;
  kiv::TcpDialer tcp;
  kivbench::Repeat(runs, 100s, [&](int i) {
    // A new directory per run holds the node state and the pictures. Together with the run number
    // in the node name, it keeps one run from reusing the registration of the run before.
    kivbench::TempDir home;
    auto v = kivbench::Run(client, {"version"}, {});
    if (v.status == 0) {
      version_ms.push_back(v.wall_ms);
      version_rss = std::max(version_rss, v.max_rss_kb);
    }

    {
      // The clock covers connect, capture, write and close. The stream is a temporary, so the file
      // is flushed and closed before the time is taken. A failed connect or capture just adds no
      // sample.
      const auto t0 = Clock::now();
      auto cam = kiv::camera::Camera::New("bench", sim.first, std::stoi(sim.second));
      cam->SetDialer(&tcp);
      if (!cam->ConnectContext(kiv::Scope::Background().WithTimeout(15s))) {
        auto f = cam->Capture();
        if (f.ok()) {
          std::ofstream(home / "tcp.jpg", std::ios::binary)
              .write(reinterpret_cast<const char*>((*f)->Data().data()), static_cast<std::streamsize>((*f)->Data().size()));
          cam->Close();
          tcp_ms.push_back(MsSince(t0, Clock::now()));
        }
      }
    }

    std::vector<std::string> args = {"frame", "-o", home / "out/frame.jpg"};
    for (auto& f : lab.NodeFlags(home / "state", "bench-frame-" + std::to_string(i))) args.push_back(f);
    args.push_back(cam_ip);
    // Markers pair a descriptor with a text to wait for, here stderr then stdout. marker_ms keeps
    // that order, so index 0 is the mesh coming up and index 1 the saved file.
    auto r = kivbench::Run(client, args, lab.ClientEnv(home.path()), {{2, "mesh up:"}, {1, "Frame saved to"}});
    std::error_code ec;
    auto size = std::filesystem::file_size(home / "out/frame.jpg", ec);
    // ec has to be tested besides the size: for a missing file file_size returns the largest
    // value, not 0.
    if (r.status != 0 || ec || size == 0 || !r.marker_ms[0] || !r.marker_ms[1]) {
      std::fprintf(stderr, "frame run %d failed (%d): %s\n", i, r.status, r.err.c_str());
      // This leaves only the lambda. Baseline samples already taken in this run stay, so the rows
      // can rest on different sample counts.
      return;
    }
    bytes = size;
    up_ms.push_back(*r.marker_ms[0]);
    saved_ms.push_back(*r.marker_ms[1]);
    exit_ms.push_back(r.wall_ms);
    rss = std::max(rss, r.max_rss_kb);
  });
  auto ver = kivbench::Summarize(version_ms);
  auto t = kivbench::Summarize(tcp_ms);
  auto saved = kivbench::Summarize(saved_ms);
  auto done = kivbench::Summarize(exit_ms);
  kivbench::PrintHeader();
  kivbench::PrintRow("baseline: kiv-client version, start to exit", ver);
  kivbench::PrintRow("baseline: in-process TCP connect+capture+write", t);
  kivbench::PrintRow("kiv-client frame: start to \"mesh up\"", kivbench::Summarize(up_ms));
  kivbench::PrintRow("kiv-client frame: start to \"Frame saved\"", saved);
  kivbench::PrintRow("kiv-client frame: start to exit", done);
  // The difference is what remains of the saved time after program start and a plain capture. With
  // medians of 900, 10 and 200 ms it prints 690.0 ms.
  std::printf("  frame exit / version: %.1fx   frame saved - (version + TCP capture): %.1f ms\n", done.median / ver.median,
              saved.median - ver.median - t.median);
  std::printf("  picture %zu bytes; peak RSS: kiv-client frame %.1f MiB, kiv-client version %.1f MiB\n", bytes,
              static_cast<double>(rss) / 1024.0, static_cast<double>(version_rss) / 1024.0);
  return 0;
}
