// How fast a node joins the lab tailnet and reaches a camera.
//
// Whole process: `kiv-client status <camera>` with a fresh state directory
// every run (a new registration each time), timed to its "mesh up" log line,
// to the first byte of the status JSON and to its exit; next to
// `kiv-client version` (the bare cost of starting the program).
//
// In process: MeshNode::Up with a fresh state directory, then a camera
// session dialled through the node up to its first answer, next to the same
// session dialled over plain loopback TCP straight to the camera's simulator.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "camera/session.h"
#include "common/tcp.h"
#include "mesh/mesh_node.h"

namespace {

using namespace std::chrono_literals;
using kivbench::Clock;
using kivbench::MsSince;

class NodeDialer final : public kiv::Dialer {
 public:
  explicit NodeDialer(kiv::mesh::MeshNode& node) : node_(node) {}
  kiv::Result<std::unique_ptr<kiv::Conn>> DialContext(const kiv::Scope& scope, std::string_view network,
                                                      std::string_view address) override {
    return node_.Dial(scope, network, address);
  }

 private:
  kiv::mesh::MeshNode& node_;
};

// Connect + GetStatus on a fresh session through dialer; ms to the answer, or -1.
double SessionFirstAnswer(kiv::Dialer* dialer, const std::string& ip, int port, double* dial_ms,
                          std::vector<double>* later_ms = nullptr) {
  auto cam = kiv::camera::Camera::New("bench", ip, port);
  cam->SetDialer(dialer);
  const auto t0 = Clock::now();
  if (kiv::Error e = cam->ConnectContext(kiv::Scope::Background().WithTimeout(15s))) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return -1;
  }
  const auto t1 = Clock::now();
  auto st = cam->GetStatus();
  const auto t2 = Clock::now();
  // Later requests on the same session: the steady request/answer latency.
  for (int i = 0; later_ms && st.ok() && i < 10; ++i) {
    const auto a = Clock::now();
    if (!cam->GetStatus().ok()) break;
    later_ms->push_back(MsSince(a, Clock::now()));
  }
  cam->Close();
  if (!st.ok()) {
    std::fprintf(stderr, "status: %s\n", st.error().message().c_str());
    return -1;
  }
  if (dial_ms) *dial_ms = MsSince(t0, t1);
  return MsSince(t0, t2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  // "process" or "node" runs one half only.
  const std::string only = argc > 2 ? argv[2] : "";
  kivbench::Lab lab({.cameras = 1, .fps = 5});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    return 1;
  }
  // KIV_BENCH_LAB_TRUST=1: in-process nodes trust only the lab CA, as the
  // client processes do (their SSL_CERT_FILE), instead of the system store
  // plus the lab CA.
  if (std::getenv("KIV_BENCH_LAB_TRUST")) ::setenv("SSL_CERT_FILE", lab.CaFile().c_str(), 1);
  const std::string client = kivbench::BinDir() + "/kiv-client";
  const std::string cam_ip = lab.CameraIP(0);
  const std::string sim = lab.SimulatorAddr(0);
  std::printf("kiv-lab up ready after %.0f ms; camera %s (simulator %s); %d runs each\n\n", lab.up_ms(), cam_ip.c_str(),
              sim.c_str(), runs);

  // Whole process.
  std::vector<double> version_ms, mesh_up_ms, status_first_ms, status_exit_ms, sys_mesh_up_ms, sys_exit_ms;
  kivbench::TempDir cert_dir;
  std::map<std::string, std::string> system_store_env;
  {
    auto h = kivbench::Run("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", lab.CaFile()}, {});
    std::string hash = h.out.substr(0, h.out.find('\n'));
    std::error_code ec;
    if (h.status == 0 && !hash.empty() &&
        std::filesystem::copy_file(lab.CaFile(), cert_dir / (hash + ".0"), ec)) {
      system_store_env = {{"SSL_CERT_DIR", cert_dir.path()}};
    }
  }
  long status_rss = 0;
  kivbench::Repeat(only == "node" ? 0 : runs, 60s, [&](int i) {
    auto v = kivbench::Run(client, {"version"}, {});
    if (v.status == 0) version_ms.push_back(v.wall_ms);
    kivbench::TempDir home;
    std::vector<std::string> args = {"status"};
    for (auto& f : lab.NodeFlags(home / "state", "bench-status-" + std::to_string(i))) args.push_back(f);
    args.push_back(cam_ip);
    auto r = kivbench::Run(client, args, lab.ClientEnv(home.path()), {{2, "mesh up:"}, {1, "{"}});
    if (r.status != 0 || !r.marker_ms[0] || !r.marker_ms[1]) {
      std::fprintf(stderr, "status run %d failed (%d): %s\n", i, r.status, r.err.c_str());
      return;
    }
    mesh_up_ms.push_back(*r.marker_ms[0]);
    status_first_ms.push_back(*r.marker_ms[1]);
    status_exit_ms.push_back(r.wall_ms);
    status_rss = std::max(status_rss, r.max_rss_kb);
    // As on a user's machine: the system trust store stays in force and the
    // lab CA is added through a hashed certificate directory.
    if (!system_store_env.empty()) {
      kivbench::TempDir home2;
      for (size_t k = 0; k + 1 < args.size(); ++k) {
        if (args[k] == "--state-dir") args[k + 1] = home2 / "state";
        if (args[k] == "--hostname") args[k + 1] = "bench-status-sys-" + std::to_string(i);
      }
      auto env = system_store_env;
      env["HOME"] = home2.path();
      auto s = kivbench::Run(client, args, env, {{2, "mesh up:"}, {1, "{"}});
      if (s.status == 0 && s.marker_ms[0]) {
        sys_mesh_up_ms.push_back(*s.marker_ms[0]);
        sys_exit_ms.push_back(s.wall_ms);
      } else {
        std::fprintf(stderr, "status (system store) run %d failed (%d): %s\n", i, s.status, s.err.c_str());
      }
    }
  });
  auto ver = kivbench::Summarize(version_ms);
  auto up = kivbench::Summarize(mesh_up_ms);
  auto first = kivbench::Summarize(status_first_ms);
  auto done = kivbench::Summarize(status_exit_ms);
  if (only != "node") {
    std::printf("Whole process (fresh registration each run)\n");
    kivbench::PrintHeader();
    kivbench::PrintRow("baseline: kiv-client version, start to exit", ver);
    kivbench::PrintRow("kiv-client status: start to \"mesh up\" log line", up);
    kivbench::PrintRow("kiv-client status: start to first status byte", first);
    kivbench::PrintRow("kiv-client status: start to exit", done);
    if (!sys_mesh_up_ms.empty()) {
      kivbench::PrintRow("same, system trust store: start to \"mesh up\"", kivbench::Summarize(sys_mesh_up_ms));
      kivbench::PrintRow("same, system trust store: start to exit", kivbench::Summarize(sys_exit_ms));
    }
    std::printf("  mesh up / version start: %.1fx   status exit / version: %.1fx   peak RSS of status: %.1f MiB\n\n",
                up.median / ver.median, done.median / ver.median, static_cast<double>(status_rss) / 1024.0);
  }

  // In process.
  std::vector<double> node_up_ms, mesh_dial_ms, mesh_first_ms, tcp_dial_ms, tcp_first_ms, node_close_ms;
  std::vector<double> mesh_later_ms, tcp_later_ms;
  std::vector<std::pair<double, std::string>> timeline;  // of the first join
  kiv::TcpDialer tcp;
  kivbench::Repeat(only == "process" ? 0 : runs, 60s, [&](int i) {
    kivbench::TempDir state;
    kiv::mesh::MeshNodeOptions mo;
    mo.node.hostname = "bench-node-" + std::to_string(i);
    mo.node.control_url = lab.LoginServer();
    mo.node.auth_key = lab.AuthKey();
    mo.node.state_dir = state.path();
    mo.node.ephemeral = true;
    mo.ca_file = lab.CaFile();
    const auto t0 = Clock::now();
    std::mutex tl_mu;
    if (i == 0 || std::getenv("KIV_BENCH_TRACE")) {
      mo.node.logf = [&](const std::string& line) {
        std::lock_guard lock(tl_mu);
        timeline.emplace_back(MsSince(t0, Clock::now()), fmt::format("[run {}] {}", i, line));
      };
    }
    kiv::mesh::MeshNode node(std::move(mo));
    auto st = node.Up(kiv::Scope::Background().WithTimeout(30s));
    const auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "Up: %s\n", st.error().message().c_str());
      return;
    }
    node_up_ms.push_back(MsSince(t0, t1));
    NodeDialer nd(node);
    double d = 0;
    double f = SessionFirstAnswer(&nd, cam_ip, 8080, &d, &mesh_later_ms);
    if (f >= 0) {
      mesh_dial_ms.push_back(d);
      mesh_first_ms.push_back(f);
    }
    // The same exchange over plain loopback TCP, in the same iteration.
    f = SessionFirstAnswer(&tcp, kiv::SplitHostPort(sim)->first, std::stoi(kiv::SplitHostPort(sim)->second), &d,
                           &tcp_later_ms);
    if (f >= 0) {
      tcp_dial_ms.push_back(d);
      tcp_first_ms.push_back(f);
    }
    const auto c0 = Clock::now();
    (void)node.Close();
    node_close_ms.push_back(MsSince(c0, Clock::now()));
  });
  auto nu = kivbench::Summarize(node_up_ms);
  auto md = kivbench::Summarize(mesh_dial_ms);
  auto mf = kivbench::Summarize(mesh_first_ms);
  auto td = kivbench::Summarize(tcp_dial_ms);
  auto tf = kivbench::Summarize(tcp_first_ms);
  if (only != "process") {
    std::printf("In process\n");
    kivbench::PrintHeader();
    kivbench::PrintRow("MeshNode::Up, fresh state (register+map+DERP)", nu);
    kivbench::PrintRow("baseline: loopback TCP connect (session)", td);
    kivbench::PrintRow("baseline: loopback TCP connect + first answer", tf);
    kivbench::PrintRow("tailnet: Dial camera (session connect)", md);
    kivbench::PrintRow("tailnet: Dial + first answer (GetStatus)", mf);
    kivbench::PrintRow("baseline: loopback TCP, later GetStatus", kivbench::Summarize(tcp_later_ms));
    kivbench::PrintRow("tailnet, later GetStatus on the same session", kivbench::Summarize(mesh_later_ms));
    kivbench::PrintRow("MeshNode::Close (ephemeral logout)", kivbench::Summarize(node_close_ms));
    std::printf("  tailnet/TCP first answer: %.1fx (%.2f ms extra)\n\n", mf.median / tf.median, mf.median - tf.median);
    std::printf("Node log of in-process joins (ms since the node was made):\n");
    for (const auto& [ms, line] : timeline) std::printf("  %8.1f  %s\n", ms, line.c_str());
  }
  return 0;
}
