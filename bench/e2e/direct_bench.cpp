// A camera behind one NAT streaming 1 MiB frames to a client behind another,
// in the NAT lab (tests/support/nat_lab.h: network namespaces, nftables
// masquerade with endpoint-independent mapping on both routers), with the lab
// relay 20 ms away (its own emulated distance, DerpServerConfig::added_latency,
// which `kiv-lab up --region-latency` sets as well): every relayed packet
// waits 20 ms inside the relay, so the relay path's round trip gains 40 ms.
//
// In one run, against the same nodes, simulators and relay:
//   - DERP: a firewall rule in the internet namespace drops UDP between the
//     two sites, so no direct path can form and everything goes over DERP;
//   - direct: the rule is removed and the nodes find their direct path.
// For each: delivered MB/s of a camera pushing frames as fast as the
// connection takes them and the age of those frames on arrival (camera time
// stamp to the last byte at the client: what queues along the path add), and
// the latency of single frames asked for one at a time (capture request sent
// to last byte received; nothing else in flight). Baseline for the latter,
// same run: the same captures over loopback TCP inside the camera's namespace.
//
// Then bulk TCP over the direct path, both ways: our two nodes (lwIP + our
// WireGuard + the shared UDP socket) against kernel TCP through two
// wireguard-go instances in the same two namespaces, across the same NATs.
//
// Needs root, ip, nft and wireguard-go; says why and exits 0 without them.
//   bench_e2e_direct [seconds=6] [captures=30] [bulk_MiB=32] [rounds=2]
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "camera/protocol.h"
#include "camera/simulator.h"
#include "common/tcp.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "interop_wireguard_go.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"
#include "mesh/netstack/stack.h"
#include "support/nat_lab.h"
#include "tcp_trace.h"

namespace {

using namespace std::chrono_literals;
using kiv::test::NatKind;
using kiv::test::NatLab;
using kivbench::Clock;
using kivbench::MsSince;

constexpr uint16_t kFloodPort = 554;   // camera node -> flood simulator
constexpr uint16_t kCapturePort = 555; // camera node -> simulator answering captures
constexpr uint16_t kSinkPort = 9001;   // reads until the end, then answers one byte
constexpr uint16_t kSourcePort = 9002; // writes the bulk size, then closes
constexpr size_t kFrameBytes = 1 << 20;
constexpr size_t kChunk = 256 * 1024;
constexpr const char* kWgClientIp = "100.64.204.1";
constexpr const char* kWgCameraIp = "100.64.204.2";
constexpr int kWgClientPort = 51830;
constexpr int kWgCameraPort = 51831;

// Runs fn on a thread inside namespace ns; sockets and threads it makes stay there.
template <class F>
void InNamespace(const std::string& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s\n", ns.c_str());
      std::abort();
    }
    ::close(fd);
    fn();
  });
  t.join();
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(k, 1, v.size()) - 1];
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The camera's side: a node whose listeners relay to simulators in its
// namespace, and serve bulk TCP.
struct CameraSide {
  std::unique_ptr<kivlab::camera::CameraSimulator> flood, capture;
  std::unique_ptr<kiv::mesh::MeshNode> node;
  std::vector<std::unique_ptr<kiv::mesh::netstack::TcpListener>> listeners;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::shared_ptr<kiv::Conn>> open;  // closed on Stop
  size_t bulk_bytes = 0;
  bool trace_bulk = false;  // KIV_BENCH_TCP_TRACE in the camera node's own process
  std::atomic<bool> stopping{false};

  static void Pump(kiv::Conn& from, kiv::Conn& to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (!to.Write(buf.data(), *n).ok()) break;
    }
    (void)to.CloseWrite();
  }

  void Keep(const std::shared_ptr<kiv::Conn>& c) {
    std::lock_guard lock(mu);
    open.push_back(c);
  }

  // Runs on a thread inside the camera namespace, so relays dial the simulators there.
  void Serve(kiv::mesh::netstack::TcpListener* l, uint16_t port) {
    for (;;) {
      auto conn = l->Accept(kiv::Scope::Background());
      if (!conn.ok() || stopping) return;
      std::shared_ptr<kiv::Conn> inside(std::move(*conn));
      Keep(inside);
      std::lock_guard lock(mu);
      threads.emplace_back([this, inside, port] {
        std::optional<kivbench::TcpTrace> trace;
        if (trace_bulk && (port == kSinkPort || port == kSourcePort)) {
          trace.emplace(port == kSinkPort ? "camera node, receiving" : "camera node, sending");
        }
        if (port == kSinkPort) {
          std::vector<uint8_t> buf(kChunk);
          while (inside->Read(buf.data(), buf.size()).ok()) {
          }
          uint8_t done = 1;
          (void)inside->Write(&done, 1);
          (void)inside->Close();
          return;
        }
        if (port == kSourcePort) {
          std::vector<uint8_t> buf(kChunk, 0x5a);
          for (size_t sent = 0; sent < bulk_bytes;) {
            auto w = inside->Write(buf.data(), std::min(buf.size(), bulk_bytes - sent));
            if (!w.ok()) break;
            sent += *w;
          }
          (void)inside->Close();
          return;
        }
        kiv::TcpDialer dialer;
        auto out = dialer.DialContext(kiv::Scope::Background().WithTimeout(5s), "tcp",
                                      (port == kFloodPort ? flood : capture)->Addr());
        if (!out.ok()) {
          (void)inside->Close();
          return;
        }
        std::shared_ptr<kiv::Conn> outside(std::move(*out));
        Keep(outside);
        std::thread back([inside, outside] { Pump(*outside, *inside); });
        Pump(*inside, *outside);
        back.join();
        (void)inside->Close();
        (void)outside->Close();
      });
    }
  }

  void Stop() {
    stopping = true;
    for (auto& l : listeners) (void)l->Close();
    {
      std::lock_guard lock(mu);
      for (auto& c : open) (void)c->Close();
    }
    if (node) (void)node->Close();
    for (;;) {
      std::vector<std::thread> done;
      {
        std::lock_guard lock(mu);
        done.swap(threads);
      }
      if (done.empty()) break;
      for (auto& t : done) t.join();
    }
    if (flood) flood->Stop();
    if (capture) capture->Stop();
  }
};

struct StreamResult {
  double mbs = 0;
  double fps = 0;
  std::vector<double> latency_ms;
  bool ok = false;
};

// Reads pushed frames from the camera for `seconds` (or `frames` frames).
// MB/s counts frame bodies after the first frame arrived.
StreamResult Stream(kiv::mesh::MeshNode& client, const std::string& camera_ip, uint16_t port,
                    std::chrono::milliseconds seconds, int frames) {
  StreamResult r;
  auto c = client.Dial(kiv::Scope::Background().WithTimeout(15s), "tcp", camera_ip + ":" + std::to_string(port));
  if (!c.ok()) {
    std::fprintf(stderr, "dial camera: %s\n", c.error().message().c_str());
    return r;
  }
  (*c)->SetReadDeadline(Clock::now() + seconds + 60s);
  Clock::time_point first{};
  size_t bytes = 0;
  int got = 0;
  for (;;) {
    auto m = kiv::camera::ReadMessage(**c);
    if (!m.ok()) {
      std::fprintf(stderr, "stream: %s\n", m.error().message().c_str());
      return r;
    }
    const double arrived = WallMs();
    auto h = kiv::camera::ParseFrameHeader(m->header_json);
    if (!h.ok() || h->type != "frame") continue;
    const auto now = Clock::now();
    if (got++ == 0) {
      first = now;
    } else {
      bytes += m->body.size();
    }
    // The stamp is whole milliseconds, taken as the camera starts writing.
    r.latency_ms.push_back(arrived - static_cast<double>(h->ts_ms));
    if ((frames > 0 && got >= frames) || (frames <= 0 && now - first >= seconds)) {
      const double ms = MsSince(first, now);
      r.mbs = static_cast<double>(bytes) / 1e6 / (ms / 1000.0);
      r.fps = (got - 1) / (ms / 1000.0);
      break;
    }
  }
  (void)(*c)->Close();
  r.ok = true;
  return r;
}

// n captures one after the other on conn: ms from request to the last byte of each answer.
std::vector<double> Captures(kiv::Conn& conn, int n) {
  std::vector<double> out;
  conn.SetReadDeadline(Clock::now() + 300s);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (kiv::camera::WriteMessage(conn, 0, static_cast<uint32_t>(i + 1), kiv::camera::CmdCaptureHeader{})) break;
    auto m = kiv::camera::ReadMessage(conn);
    if (!m.ok() || m->request_id != static_cast<uint32_t>(i + 1) || m->body.size() != kFrameBytes) {
      std::fprintf(stderr, "capture %d: %s\n", i, m.ok() ? "unexpected answer" : m.error().message().c_str());
      break;
    }
    out.push_back(MsSince(t0, Clock::now()));
  }
  return out;
}

// CPU seconds of the netstack's loop thread: lwIP, WireGuard and the UDP
// socket of every node in this process (both ends here) run on it.
double LoopCpuSeconds() {
  double v = 0;
  kiv::mesh::netstack::Stack::Get().loop().RunSync([&] {
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    v = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  });
  return v;
}

// The loop thread's seconds on a CPU and waiting in a run queue for one
// (/proc/<tid>/schedstat): together near the wall time means it never waited
// for the network, only for CPU.
struct LoopSched {
  double running = 0, waiting = 0;
};
LoopSched LoopSchedNow() {
  long tid = 0;
  kiv::mesh::netstack::Stack::Get().loop().RunSync([&] { tid = ::syscall(SYS_gettid); });
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double run_ns = 0, wait_ns = 0;
  f >> run_ns >> wait_ns;
  return {run_ns / 1e9, wait_ns / 1e9};
}

// UDP datagrams the kernel of namespace ns dropped because a socket's
// receive buffer was full (Udp RcvbufErrors): a receiver that fell behind.
double RcvbufErrors(const std::string& ns) {
  std::string out;
  kiv::mesh::interop::Run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &out);
  std::istringstream in(out);
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream hn(header), vn(values);
    std::string h, v;
    while (hn >> h && vn >> v) {
      if (h == "RcvbufErrors") return std::stod(v);
    }
  }
  return 0;
}

// CPU seconds (user + system) of a process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bulk over our nodes: upload = client -> camera sink; download = camera source -> client. MB/s, 0 on failure.
double BulkOurs(kiv::mesh::MeshNode& client, const std::string& camera_ip, size_t total, bool upload) {
  auto c = client.Dial(kiv::Scope::Background().WithTimeout(15s), "tcp",
                       camera_ip + ":" + std::to_string(upload ? kSinkPort : kSourcePort));
  if (!c.ok()) return 0;
  (*c)->SetReadDeadline(Clock::now() + 120s);
  (*c)->SetWriteDeadline(Clock::now() + 120s);
  std::vector<uint8_t> buf(kChunk, 0x5a);
  size_t moved = 0;
  const auto t0 = Clock::now();
  if (upload) {
    while (moved < total) {
      auto w = (*c)->Write(buf.data(), std::min(buf.size(), total - moved));
      if (!w.ok()) return 0;
      moved += *w;
    }
    (void)(*c)->CloseWrite();
    uint8_t done = 0;
    if (kiv::ReadFull(**c, &done, 1)) return 0;
  } else {
    while (moved < total) {
      auto n = (*c)->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      moved += *n;
    }
    if (moved < total) return 0;
  }
  const double ms = MsSince(t0, Clock::now());
  (void)(*c)->Close();
  return static_cast<double>(total) / 1e6 / (ms / 1000.0);
}

// The same through kernel TCP and the two wireguard-go instances.
double BulkKernel(const std::string& client_ns, kiv::mesh::interop::KernelTcpServer& server, size_t total,
                  bool upload) {
  server.set_send_bytes(upload ? 0 : total);
  int fd = kiv::mesh::interop::InNetns(client_ns, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kSinkPort);
  ::inet_pton(AF_INET, kWgCameraIp, &sa.sin_addr);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto t0 = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect through wireguard-go");
    ::close(fd);
    return 0;
  }
  // Accepted once connected, so a failed connect leaves no thread waiting.
  kiv::mesh::interop::KernelTcpServer::Result served;
  bool served_ok = false;
  std::thread t([&] {
    auto r = server.ServeOne();
    if (r) {
      served = *r;
      served_ok = true;
    }
  });
  std::vector<uint8_t> buf(kChunk, 0x5a);
  uint64_t moved = 0;
  if (upload) {
    while (moved < total) {
      ssize_t w = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), total - moved), MSG_NOSIGNAL);
      if (w <= 0) break;
      moved += static_cast<uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
  }
  ::close(fd);
  t.join();
  const double ms = MsSince(t0, Clock::now());
  if (!served_ok || (upload ? served.received : served.sent) != total) return 0;
  return static_cast<double>(total) / 1e6 / (ms / 1000.0);
}

bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct PathFigures {
  std::vector<double> flood_mbs, flood_fps, flood_latency, capture_ms;
};

void PrintPath(const char* name, const PathFigures& p) {
  auto f = kivbench::Summarize(p.flood_mbs);
  std::printf("  %-8s stream: %7.2f MB/s (%5.2f frames/s); frame age p50 %7.1f ms, p99 %7.1f ms (%zu frames)\n", name,
              f.median, kivbench::Summarize(p.flood_fps).median, Percentile(p.flood_latency, 0.5),
              Percentile(p.flood_latency, 0.99), p.flood_latency.size());
  std::printf("  %-8s one frame asked for: latency p50 %7.1f ms, p99 %7.1f ms (%zu captures)\n", name,
              Percentile(p.capture_ms, 0.5), Percentile(p.capture_ms, 0.99), p.capture_ms.size());
}

// The camera's bulk node alone, in a process of its own (started by main
// inside the camera's namespace): joins, serves the sink and source ports,
// prints "ready <tailnet ip>" and runs until SIGTERM.
int CameraNodeProcess(char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  CameraSide side;
  side.bulk_bytes = static_cast<size_t>(std::atoll(argv[6]));
  side.trace_bulk = kivbench::TcpTraceWanted();
  kiv::mesh::MeshNodeOptions o;
  o.node.hostname = "camera-process";
  o.node.control_url = argv[2];
  o.node.auth_key = argv[3];
  o.ca_file = argv[4];
  o.node.state_dir = argv[5];
  o.regions.probe_budget = 500ms;
  side.node = std::make_unique<kiv::mesh::MeshNode>(o);
  auto st = side.node->Up(kiv::Scope::Background().WithTimeout(20s));
  if (!st.ok()) {
    std::printf("up: %s\n", st.error().message().c_str());
    return 1;
  }
  for (uint16_t port : {kSinkPort, kSourcePort}) {
    auto l = side.node->Listen(port);
    if (!l.ok()) return 1;
    side.listeners.push_back(std::move(*l));
    auto* raw = side.listeners.back().get();
    std::lock_guard lock(side.mu);
    side.threads.emplace_back([&side, raw, port] { side.Serve(raw, port); });
  }
  std::printf("ready %s\n", st->addresses.at(0).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  side.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--camera-node") return CameraNodeProcess(argv);
  const auto seconds = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 6)));
  const int captures = argc > 2 ? std::atoi(argv[2]) : 30;
  const size_t bulk = static_cast<size_t>(argc > 3 ? std::atoi(argv[3]) : 32) << 20;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string why;
  auto lab = NatLab::Create(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent, &why);
  if (!lab) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (kiv::mesh::interop::Run({"sh", "-c", "command -v wireguard-go && command -v wg"}) != 0) {
    std::printf("skipped: wireguard-go and wg are needed for the kernel baseline\n");
    return 0;
  }
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::printf("1 MiB frames; relay delay 20 ms per relayed packet; %lld ms per stream, %d captures, %zu MiB bulk, "
              "%d rounds\n\n",
              static_cast<long long>(seconds.count()), captures, bulk >> 20, rounds);
  kivbench::TempDir dir;

  // Servers in the internet namespace.
  std::unique_ptr<kivlab::DerpServer> relay;
  std::unique_ptr<kivlab::ControlServer> control;
  std::string key, ca_file = dir / "ca.pem";
  InNamespace(lab->internet_ns(), [&] {
    auto ca = kivlab::LabCa::Create();
    if (!ca.ok() || ca->WriteCertFile(ca_file)) return;
    auto cert = ca->IssueServerCert({NatLab::kServerIp});
    if (!cert.ok()) return;
    kivlab::DerpServerConfig dc;
    dc.listen_host = NatLab::kServerIp;
    dc.cert_pem = cert->cert_pem;
    dc.key_pem = cert->key_pem;
    dc.stun = true;
    dc.added_latency = 20ms;
    auto s = kivlab::DerpServer::Start(dc);
    if (!s.ok()) return;
    relay = std::move(*s);
    kivlab::ControlServerConfig cc;
    cc.listen = std::string(NatLab::kServerIp) + ":0";
    cc.derp_map.regions[1] = relay->Region(1);
    for (auto& n : cc.derp_map.regions[1].nodes) {
      n.host_name = NatLab::kServerIp;
      n.ipv4 = NatLab::kServerIp;
    }
    auto c = kivlab::ControlServer::Start(std::move(cc));
    if (!c.ok()) return;
    control = std::move(*c);
  });
  if (!relay || !control) {
    std::fprintf(stderr, "lab servers did not start\n");
    return 1;
  }
  kivlab::PreAuthKeyOptions ko;
  ko.reusable = true;
  key = control->CreatePreAuthKey(ko);
  auto options = [&](const std::string& name) {
    kiv::mesh::MeshNodeOptions o;
    o.node.hostname = name;
    o.node.control_url = control->URL();
    o.node.auth_key = key;
    o.node.state_dir = dir / name;
    o.ca_file = ca_file;
    o.regions.probe_budget = 500ms;
    return o;
  };

  // No UDP between the sites until the direct phase.
  if (!lab->SetTransitUdp(false, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

  CameraSide cam;
  cam.bulk_bytes = bulk;
  std::string camera_ip;
  InNamespace(lab->camera_ns(), [&] {
    kivlab::camera::SimulatorOptions so;
    so.listen = "127.0.0.1:0";
    so.width = 640;
    so.height = 360;
    so.frame_bytes = kFrameBytes;
    so.event_every = 0ms;
    so.heartbeat_every = 0ms;
    so.flood = true;
    cam.flood = std::make_unique<kivlab::camera::CameraSimulator>(so);
    so.flood = false;
    so.push = false;
    cam.capture = std::make_unique<kivlab::camera::CameraSimulator>(so);
    if (cam.flood->Start() || cam.capture->Start()) return;
    cam.node = std::make_unique<kiv::mesh::MeshNode>(options("camera"));
    auto st = cam.node->Up(kiv::Scope::Background().WithTimeout(20s));
    if (!st.ok()) {
      std::fprintf(stderr, "camera up: %s\n", st.error().message().c_str());
      return;
    }
    camera_ip = st->addresses.at(0);
    for (uint16_t port : {kFloodPort, kCapturePort, kSinkPort, kSourcePort}) {
      auto l = cam.node->Listen(port);
      if (!l.ok()) return;
      cam.listeners.push_back(std::move(*l));
      auto* raw = cam.listeners.back().get();
      std::lock_guard lock(cam.mu);
      cam.threads.emplace_back([&cam, raw, port] { cam.Serve(raw, port); });
    }
  });
  std::unique_ptr<kiv::mesh::MeshNode> client;
  InNamespace(lab->client_ns(), [&] {
    client = std::make_unique<kiv::mesh::MeshNode>(options("client"));
    auto st = client->Up(kiv::Scope::Background().WithTimeout(20s));
    if (!st.ok()) {
      std::fprintf(stderr, "client up: %s\n", st.error().message().c_str());
      client.reset();
    }
  });
  int rc = 0;
  auto finish = [&] {
    if (client) (void)client->Close();
    cam.Stop();
    control->Stop();
    relay->Close();
    return rc;
  };
  if (!client || camera_ip.empty() || cam.listeners.size() != 4) {
    rc = 1;
    return finish();
  }
  kiv::mesh::crypto::PublicKey camera_key;
  if (!WaitFor(
          [&] {
            auto m = client->CurrentNetMap();
            return m && m->peers.size() == 1 && m->peers[0].endpoints.size() >= 2 &&
                   client->ReportedEndpoints().size() >= 2;
          },
          15s)) {
    std::fprintf(stderr, "endpoints never reached the peer\n");
    rc = 1;
    return finish();
  }
  camera_key = client->CurrentNetMap()->peers[0].node_key;

  PathFigures derp, direct;
  std::vector<double> upgrade_ms;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    // DERP: UDP between the sites dropped; wait until the path has fallen back.
    if (!lab->SetTransitUdp(false, &why)) {
      rc = 1;
      break;
    }
    if (!WaitFor([&] { return !client->DirectPathTo(camera_key).has_value(); }, 15s)) {
      std::fprintf(stderr, "still direct with UDP dropped\n");
      rc = 1;
      break;
    }
    for (PathFigures* p : {&derp, &direct}) {
      const bool is_direct = p == &direct;
      if (is_direct) {
        if (!lab->SetTransitUdp(true, &why)) {
          rc = 1;
          break;
        }
        // Discovery runs on sends: a short stream gives it packets.
        const auto t0 = Clock::now();
        std::atomic<bool> found{false};
        std::thread poke([&] {
          while (!found) (void)Stream(*client, camera_ip, kFloodPort, 0ms, 2);
        });
        found = WaitFor([&] { return client->DirectPathTo(camera_key).has_value(); }, 30s);
        if (found) upgrade_ms.push_back(MsSince(t0, Clock::now()));
        found = true;
        poke.join();
        if (!client->DirectPathTo(camera_key)) {
          std::fprintf(stderr, "no direct path 30 s after UDP was let through\n");
          rc = 1;
          break;
        }
      }
      auto flood = Stream(*client, camera_ip, kFloodPort, seconds, 0);
      std::vector<double> asked;
      if (auto cc = client->Dial(kiv::Scope::Background().WithTimeout(15s), "tcp",
                                 camera_ip + ":" + std::to_string(kCapturePort));
          cc.ok()) {
        asked = Captures(**cc, captures);
        (void)(*cc)->Close();
      }
      const bool still = client->DirectPathTo(camera_key).has_value();
      if (!flood.ok || asked.size() != static_cast<size_t>(captures) || still != is_direct) {
        std::fprintf(stderr, "%s round %d: stream failed or the path changed\n", is_direct ? "direct" : "DERP", round);
        rc = 1;
        break;
      }
      p->flood_mbs.push_back(flood.mbs);
      p->flood_fps.push_back(flood.fps);
      p->flood_latency.insert(p->flood_latency.end(), flood.latency_ms.begin(), flood.latency_ms.end());
      p->capture_ms.insert(p->capture_ms.end(), asked.begin(), asked.end());
      std::printf("round %d %-6s: stream %.2f MB/s, capture p50 %.1f ms\n", round, is_direct ? "direct" : "DERP",
                  flood.mbs, Percentile(asked, 0.5));
    }
  }
  if (rc != 0) return finish();
  std::vector<double> local_ms;
  InNamespace(lab->camera_ns(), [&] {
    kiv::TcpDialer tcp;
    auto cc = tcp.DialContext(kiv::Scope::Background().WithTimeout(5s), "tcp", cam.capture->Addr());
    if (cc.ok()) local_ms = Captures(**cc, captures);
  });
  std::printf("\nCamera stream, 1 MiB frames (load average now %s)\n", LoadAverage().c_str());
  std::printf("  baseline: one frame asked for over loopback TCP beside the camera: p50 %.1f ms, p99 %.1f ms (%zu)\n",
              Percentile(local_ms, 0.5), Percentile(local_ms, 0.99), local_ms.size());
  PrintPath("DERP", derp);
  PrintPath("direct", direct);
  const double ratio = kivbench::Summarize(direct.flood_mbs).median / kivbench::Summarize(derp.flood_mbs).median;
  std::printf("  direct / DERP delivered MB/s: %.2fx (goal >= 3x)\n", ratio);
  auto up = kivbench::Summarize(upgrade_ms);
  std::printf("  direct path found %.0f ms (median of %zu) after UDP was let through\n", up.median, up.n);
  auto st = relay->Stats();
  std::printf("  relay: %llu packets forwarded, %llu dropped\n\n", static_cast<unsigned long long>(st.packets_forwarded),
              static_cast<unsigned long long>(st.packets_dropped));

  // Bulk TCP: ours over the direct path vs kernel TCP through wireguard-go.
  auto ck = kiv::mesh::crypto::X25519::Generate();
  auto kk = kiv::mesh::crypto::X25519::Generate();
  namespace interop = kiv::mesh::interop;
  interop::WireguardGoConfig wc;
  wc.ns = lab->client_ns();
  wc.ifname = "kwgd" + std::to_string(::getpid()) + "c";
  wc.key = ck.private_key;
  wc.listen_port = kWgClientPort;
  wc.peer = kk.public_key;
  wc.peer_tunnel_ip = kWgCameraIp;
  wc.own_tunnel_ip = kWgClientIp;
  wc.endpoint = std::string(NatLab::kCameraRouterWanIp) + ":" + std::to_string(kWgCameraPort);
  wc.persistent_keepalive = 1;  // both ends send: the first packets open both NATs
  interop::WireguardGoConfig wk = wc;
  wk.ns = lab->camera_ns();
  wk.ifname = "kwgd" + std::to_string(::getpid()) + "k";
  wk.key = kk.private_key;
  wk.listen_port = kWgCameraPort;
  wk.peer = ck.public_key;
  wk.peer_tunnel_ip = kWgClientIp;
  wk.own_tunnel_ip = kWgCameraIp;
  wk.endpoint = std::string(NatLab::kClientRouterWanIp) + ":" + std::to_string(kWgClientPort);
  pid_t wg_client = -1, wg_camera = -1;
  if (!interop::StartWireguardGoIn(wc, &wg_client, &why) || !interop::StartWireguardGoIn(wk, &wg_camera, &why)) {
    std::fprintf(stderr, "wireguard-go: %s\n", why.c_str());
    rc = 1;
  }
  if (rc == 0) {
    interop::KernelTcpServer server(lab->camera_ns(), kWgCameraIp, kSinkPort, 0, 2, 1, false);
    // Up once the client's wireguard-go reports a handshake with the camera's.
    bool ping_ok = WaitFor(
        [&] {
          std::string out;
          interop::Run({"ip", "netns", "exec", lab->client_ns(), "wg", "show", wc.ifname, "latest-handshakes"}, &out);
          auto tab = out.find('\t');
          return tab != std::string::npos && std::atoll(out.c_str() + tab + 1) > 0;
        },
        20s);
    if (!server.ok() || !ping_ok) {
      std::fprintf(stderr, "the wireguard-go tunnel across the NATs did not come up\n");
      rc = 1;
    }
    std::vector<double> ours[2], kernel[2];
    for (int round = 0; round < rounds && rc == 0; ++round) {
      for (int up = 1; up >= 0; --up) {
        auto drops = [&] { return RcvbufErrors(lab->client_ns()) + RcvbufErrors(lab->camera_ns()); };
        const double drops0 = drops();
        const double cpu0 = LoopCpuSeconds();
        const LoopSched sched0 = LoopSchedNow();
        auto t0 = Clock::now();
        std::optional<kivbench::TcpTrace> trace;
        if (kivbench::TcpTraceWanted()) trace.emplace("both nodes, one process");
        double o = BulkOurs(*client, camera_ip, bulk, up == 1);
        if (trace) trace->Stop();
        const double wall = MsSince(t0, Clock::now()) / 1000;
        const double loop_busy = (LoopCpuSeconds() - cpu0) / wall;
        const LoopSched sched1 = LoopSchedNow();
        const double loop_queued = (sched1.waiting - sched0.waiting) / wall;
        const double our_drops = drops() - drops0;
        const double kdrops0 = drops();
        double wc0 = ProcessCpuSeconds(wg_client), wk0 = ProcessCpuSeconds(wg_camera);
        t0 = Clock::now();
        double k = BulkKernel(lab->client_ns(), server, bulk, up == 1);
        const double secs = MsSince(t0, Clock::now()) / 1000;
        const double wc_busy = (ProcessCpuSeconds(wg_client) - wc0) / secs;
        const double wk_busy = (ProcessCpuSeconds(wg_camera) - wk0) / secs;
        const double kernel_drops = drops() - kdrops0;
        if (o > 0) ours[up].push_back(o);
        if (k > 0) kernel[up].push_back(k);
        std::printf("round %d %s: ours %.1f MB/s (loop thread on a CPU %.0f%%, waiting for one %.0f%% of the time), "
                    "wireguard-go + kernel %.1f MB/s (wireguard-go CPU: client %.0f%%, camera %.0f%% of a core)\n",
                    round, up ? "up (client -> camera)" : "down (camera -> client)", o, 100 * loop_busy,
                    100 * loop_queued, k, 100 * wc_busy, 100 * wk_busy);
        std::printf("   UDP datagrams dropped on full socket buffers: ours %.0f, wireguard-go %.0f\n", our_drops,
                    kernel_drops);
        if (o > 0 && k > 0) {
          std::printf("   CPU per MB: ours %.1f ms (one loop thread, both nodes), wireguard-go %.1f ms (both "
                      "processes; kernel TCP not counted)\n",
                      1000 * loop_busy * wall / (static_cast<double>(bulk) / 1e6),
                      1000 * (wc_busy + wk_busy) * secs / (static_cast<double>(bulk) / 1e6));
        }
      }
    }
    if (!client->DirectPathTo(camera_key)) std::printf("  (the nodes' path was not direct at the end)\n");
    // The same transfers to a camera node in a process of its own: each end
    // then has its own loop thread, as client and camera do in real use.
    std::vector<double> split[2];
    if (rc == 0) {
      const std::string log = dir / "camera-process.log";
      char self[4096] = {};
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      pid_t child = n > 0 ? lab->Spawn(lab->camera_ns(),
                                       {self, "--camera-node", control->URL(), key, ca_file, dir / "camera-process",
                                        std::to_string(bulk)},
                                       log)
                          : -1;
      std::string split_ip;
      WaitFor(
          [&] {
            std::ifstream f(log);
            std::string word, ip;
            while (f >> word) {
              if (word == "ready" && f >> ip) split_ip = ip;
            }
            return !split_ip.empty();
          },
          30s);
      std::optional<kiv::mesh::crypto::PublicKey> split_key;
      WaitFor(
          [&] {
            auto m = client->CurrentNetMap();
            for (const auto& p : m ? m->peers : std::vector<kiv::mesh::TailnetNode>{}) {
              for (const auto& a : p.addresses) {
                if (!split_ip.empty() && a.rfind(split_ip, 0) == 0 && p.endpoints.size() >= 2) split_key = p.node_key;
              }
            }
            return split_key.has_value();
          },
          15s);
      if (child > 0 && split_key) {
        // A first transfer lets discovery find the direct path.
        (void)BulkOurs(*client, split_ip, 1 << 20, true);
        WaitFor([&] { return client->DirectPathTo(*split_key).has_value(); }, 15s);
        const bool was_direct = client->DirectPathTo(*split_key).has_value();
        // The lab's path goes through the camera router's WAN address; an
        // address inside the baseline's wireguard-go tunnel would carry our
        // packets through wireguard-go.
        if (was_direct) {
          const std::string path = *client->DirectPathTo(*split_key);
          const bool lab_path = path.rfind(std::string(NatLab::kCameraRouterWanIp) + ":", 0) == 0;
          std::printf("  direct path to the camera process: %s%s\n", path.c_str(),
                      lab_path ? "" : " (NOT the camera router's address: the figures below do not measure the lab path)");
        }
        for (int round = 0; round < rounds && was_direct; ++round) {
          for (int up = 1; up >= 0; --up) {
            auto drops = [&] { return RcvbufErrors(lab->client_ns()) + RcvbufErrors(lab->camera_ns()); };
            const double d0 = drops();
            std::optional<kivbench::TcpTrace> trace;
            if (kivbench::TcpTraceWanted()) trace.emplace("client node");
            double o = BulkOurs(*client, split_ip, bulk, up == 1);
            if (trace) trace->Stop();
            const double d1 = drops();
            double k = BulkKernel(lab->client_ns(), server, bulk, up == 1);
            std::printf("   UDP datagrams dropped on full socket buffers: ours (two processes) %.0f, wireguard-go %.0f\n",
                        d1 - d0, drops() - d1);
            if (o > 0) split[up].push_back(o);
            if (k > 0) kernel[up].push_back(k);
            std::printf("round %d %s: ours, camera node in its own process: %.1f MB/s; wireguard-go + kernel %.1f MB/s\n",
                        round, up ? "up (client -> camera)" : "down (camera -> client)", o, k);
          }
        }
        if (!was_direct || !client->DirectPathTo(*split_key)) std::printf("  (not direct to the camera process)\n");
      } else {
        std::printf("  the camera node process did not come up (log: %s)\n", log.c_str());
      }
      if (child > 0) lab->Stop(child);
      if (kivbench::TcpTraceWanted()) {
        std::ifstream f(log);
        std::printf("camera node process log:\n%s", std::string(std::istreambuf_iterator<char>(f), {}).c_str());
      }
    }
    if (rc == 0) std::printf("\nBulk TCP over the direct path, %zu MiB per transfer (load average now %s)\n", bulk >> 20,
                LoadAverage().c_str());
    for (int up = 1; up >= 0 && rc == 0; --up) {
      auto o = kivbench::Summarize(ours[up]), k = kivbench::Summarize(kernel[up]);
      auto sp = kivbench::Summarize(split[up]);
      std::printf("  %-26s ours %7.1f MB/s, wireguard-go + kernel %7.1f MB/s: %.2fx (goal >= 1.0x); camera node in "
                  "its own process: %.1f MB/s, %.2fx\n",
                  up ? "up (client -> camera)" : "down (camera -> client)", o.median, k.median,
                  k.median > 0 ? o.median / k.median : 0.0, sp.median, k.median > 0 ? sp.median / k.median : 0.0);
    }
  }
  if (wg_client > 0) kiv::test::EndChildGroup(wg_client, SIGTERM, 3000ms);
  if (wg_camera > 0) kiv::test::EndChildGroup(wg_camera, SIGTERM, 3000ms);
  return finish();
}
