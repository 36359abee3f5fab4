// Joining a tailnet of three relay regions against joining one, in the same
// run: in-process MeshNode::Up with a fresh state directory each time, which
// now measures every region (STUN, HTTPS latency check) before choosing home.
//
//   bench_e2e_regions [runs=15]
//
// Two `kiv-lab up` worlds: one region (the lab's default), and three regions
// with 5/40/120 ms added inside their relays. Runs alternate between them.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench_util.h"
#include "mesh/mesh_node.h"

using namespace std::chrono_literals;
using kivbench::Clock;
using kivbench::MsSince;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  kivbench::Lab one({.cameras = 1, .fps = 5, .width = 640, .height = 360});
  kivbench::Lab three({.cameras = 1, .fps = 5, .width = 640, .height = 360},
                      {"--regions", "3", "--region-latency", "5,40,120"});
  for (auto* lab : {&one, &three}) {
    if (!lab->ok()) {
      std::fprintf(stderr, "lab: %s\n", lab->why().c_str());
      return 1;
    }
  }
  struct Series {
    std::vector<double> up_ms;
    std::map<int, int> homes;
  };
  Series s1, s3;
  auto join = [](kivbench::Lab& lab, Series& out, int i) {
    kivbench::TempDir state;
    kiv::mesh::MeshNodeOptions mo;
    mo.node.hostname = "bench-regions-" + std::to_string(i);
    mo.node.control_url = lab.LoginServer();
    mo.node.auth_key = lab.AuthKey();
    mo.node.state_dir = state.path();
    mo.node.ephemeral = true;
    mo.ca_file = lab.CaFile();
    kiv::mesh::MeshNode node(std::move(mo));
    const auto t0 = Clock::now();
    auto st = node.Up(kiv::Scope::Background().WithTimeout(30s));
    const auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "Up: %s\n", st.error().message().c_str());
      return;
    }
    out.up_ms.push_back(MsSince(t0, t1));
    ++out.homes[node.HomeRegion()];
    (void)node.Close();
  };
  kivbench::Repeat(runs, 120s, [&](int i) {
    join(one, s1, i);
    join(three, s3, i);
  });
  auto a = kivbench::Summarize(s1.up_ms);
  auto b = kivbench::Summarize(s3.up_ms);
  std::printf("MeshNode::Up, fresh state, %d runs each (alternating)\n", runs);
  kivbench::PrintHeader();
  kivbench::PrintRow("baseline: 1 region (no STUN)", a);
  kivbench::PrintRow("3 regions, 5/40/120 ms, measured", b);
  std::printf("  3 regions / 1 region: %.2fx median (%.1f ms more)\n", b.median / a.median, b.median - a.median);
  std::printf("  home chosen with 3 regions:");
  for (const auto& [home, n] : s3.homes) std::printf(" region %d x%d", home, n);
  std::printf("\n");
  return 0;
}
