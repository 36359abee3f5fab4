// A 1080p30 camera stream over a shaped WAN path: delivered frames a second
// and the age of each frame on arrival (arrival on this machine's clock minus
// the camera's capture stamp, "ts_ms", also this machine's clock).
//
// The lab camera simulator (1920x1080, 30 fps, pictures padded to 250 KB)
// streams to a camera session, the one `kiv-client stream` uses, whose
// consumer takes frames off the session's queue as the command does. The
// path is shaped by the link emulator (tools/linkemu) between two
// namespaces of this process's own:
//
//   (a) direct: our node (lwIP + our WireGuard over UDP) in the client
//       namespace, the camera behind a wireguard-go peer (kernel TCP) in
//       the other; baseline (k), same run: the session over kernel TCP
//       through a second wireguard-go in the client namespace, the same
//       datagrams over the same link;
//   (b) relay: our node in the client namespace; the DERP relay, the control
//       server and the camera's node (another of ours, forwarding to the
//       simulator on loopback as kiv-lab up's camera nodes do) in the peer
//       namespace, so the shaped link lies between the viewer's node and its
//       relay. Direct paths are off, so the stream stays on the relay;
//       relay baseline (krelay), same cell right after: the session over
//       kernel TCP to a second simulator in the peer namespace, through a
//       TunRelayBridge in each namespace (our WireGuard and our DERP
//       transport under a TUN device), the same relay and link.
//
// Every path also runs unshaped (RTT 0, no loss) first, the floor of the
// figures. Needs root.
//
//   bench_wan_stream [seconds measured = 10] [paths = akb] [rate MB/s = 0 (unlimited)]
//   KIV_WAN_RTTS="10,40,120" KIV_WAN_LOSSES="0.001" choose the cells;
//   KIV_STREAM_RELAY_QUEUE=N gives the relay N packets per client (32, as stock);
//   KIV_STREAM_SS=1 prints the kernel's view of the stream's sockets each second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/session.h"
#include "camera/simulator.h"
#include "common/tcp.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "interop_wireguard_go.h"
#include "kiv_lwip_stats.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/stack.h"
#include "relay_side.h"
#include "tun_link.h"

namespace {

// How long the kernel's BBR keeps a path's minimum RTT (its min-RTT filter).
constexpr std::chrono::milliseconds kMinRttWindow{10500};

using namespace std::chrono_literals;
using kiv::mesh::interop::InNetns;
using kiv::mesh::interop::WireguardGoPeer;
using kiv::bench::JoinRelayOnly;
using kiv::bench::KernelCounter;
using kiv::bench::RelaySide;

constexpr uint16_t kCameraPort = 8080;
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr size_t kFrameBytes = 250000;
constexpr auto kWarmup = 2s;  // the stream's start (slow start, first frames) is left out

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct LossCounters {
  double lwip_rto = 0, lwip_fast = 0;          // both our ends (one lwIP in this process)
  double camera_retrans = 0, camera_rto = 0;   // the camera's kernel TCP (direct and baseline)
  double udp_rcvbuf_client = 0;                // client namespace UDP receive-buffer overflows
  double relay_drops = 0, relay_packets = 0;   // the relay's own counters
  double node_drops = 0, viewer_drops = 0;     // our nodes' own DERP send queues: the camera's, the viewer's
  // The camera node's DERP send queue: datagrams written, their total wait
  // in the queue (us), and how many waited over 20 ms.
  double node_sent = 0, node_wait_us = 0, node_long_waits = 0;
  double MeanWaitMs() const { return node_sent > 0 ? node_wait_us / node_sent / 1000 : 0; }
};

LossCounters Sample(const std::string& client_ns, const std::string& peer_ns, kivlab::DerpServer* relay,
                    std::vector<kiv::mesh::MeshNode*> nodes = {}) {
  LossCounters c;
  if (nodes.size() == 2) {
    auto cam = nodes[0]->RelayStats();
    c.node_drops = static_cast<double>(cam.dropped);
    c.node_sent = static_cast<double>(cam.sent);
    c.node_wait_us = static_cast<double>(cam.queue_wait_us);
    c.node_long_waits = static_cast<double>(cam.queue_waits_over_20ms);
    c.viewer_drops = static_cast<double>(nodes[1]->RelayStats().dropped);
  }
  kiv::mesh::netstack::Stack::Get().loop().RunSync([&] {
    auto l = kiv_lwip_tcp_counters();
    c.lwip_rto = static_cast<double>(l.rto_expiries);
    c.lwip_fast = static_cast<double>(l.fast_retransmits);
  });
  c.camera_retrans = KernelCounter(peer_ns, "/proc/net/snmp", "Tcp:", "RetransSegs");
  c.camera_rto = KernelCounter(peer_ns, "/proc/net/netstat", "TcpExt:", "TCPTimeouts");
  c.udp_rcvbuf_client = KernelCounter(client_ns, "/proc/net/snmp", "Udp:", "RcvbufErrors");
  if (relay) {
    auto st = relay->Stats();
    c.relay_drops = static_cast<double>(st.packets_dropped);
    c.relay_packets = static_cast<double>(st.packets_dropped + st.packets_forwarded);
  }
  return c;
}

LossCounters Minus(const LossCounters& a, const LossCounters& b) {
  return {a.lwip_rto - b.lwip_rto,         a.lwip_fast - b.lwip_fast,
          a.camera_retrans - b.camera_retrans, a.camera_rto - b.camera_rto,
          a.udp_rcvbuf_client - b.udp_rcvbuf_client, a.relay_drops - b.relay_drops,
          a.relay_packets - b.relay_packets, a.node_drops - b.node_drops, a.viewer_drops - b.viewer_drops,
          a.node_sent - b.node_sent, a.node_wait_us - b.node_wait_us, a.node_long_waits - b.node_long_waits};
}

struct Result {
  bool ran = false;
  double fps = 0, mbs = 0;
  double p50 = 0, p99 = 0, max = 0;  // frame age, ms
  double max_stamp_gap = 0;          // the longest pause between two capture stamps, ms
  size_t frames = 0, index_gaps = 0;
  double frame_kb = 0;
  double lost_datagrams = 0, datagrams = 0;  // by the emulated link, both ways
  LossCounters loss;
};

struct Cell {
  int rtt_ms;
  double loss;
  Result direct, kernel, relay, krelay;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// One arrival as the stream's consumer saw it.
struct Arrival {
  double at_ms;  // wall clock
  int64_t stamp_ms, index;
  size_t bytes;
};

// Connects a session (connect runs where it should: a namespace, a dialler),
// streams for the warm-up and then `seconds`, and measures what arrived in
// the measured part.
// A kernel socket to watch during a run: its namespace ("" for this
// process's own) and local port.
struct Watch {
  std::string ns;
  int port;
};

// With KIV_STREAM_SS set, prints the kernel's view of the watched sockets
// once a second (queued bytes, congestion window, retransmissions), to see
// where a stream's frames wait.
class SocketWatcher {
 public:
  explicit SocketWatcher(std::vector<Watch> watches) {
    if (!std::getenv("KIV_STREAM_SS") || watches.empty()) return;
    thread_ = std::thread([this, watches = std::move(watches)] {
      while (!stop_.WaitFor(1s)) {
        for (const auto& w : watches) {
          std::vector<std::string> argv;
          if (!w.ns.empty()) argv = {"ip", "netns", "exec", w.ns};
          for (const char* a : {"ss", "-tinH", "state", "established"}) argv.push_back(a);
          argv.push_back("( sport = :" + std::to_string(w.port) + " )");
          std::string out;
          kiv::mesh::interop::Run(argv, &out);
          for (char& c : out) {
            if (c == '\n' || c == '\t') c = ' ';
          }
          std::fprintf(stderr, "    ss %s:%d %s\n", w.ns.empty() ? "-" : w.ns.c_str(), w.port, out.c_str());
        }
      }
    });
  }
  ~SocketWatcher() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  kiv::Signal stop_;
  std::thread thread_;
};

template <class Connect>
Result Stream(Connect&& connect, double seconds, std::vector<Watch> watches = {}) {
  Result r;
  std::shared_ptr<kiv::camera::Camera> session = connect();
  if (!session) return r;
  if (kiv::Error e = session->SetFPS(kFps)) std::fprintf(stderr, "  set-fps: %s\n", e.message().c_str());
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<size_t>((seconds + 10) * kFps));
  std::thread consumer([&] {
    while (auto frame = session->Frames().Take()) {
      const auto& f = **frame;
      arrivals.push_back({WallMs(), f.Timestamp(), f.Index(), f.Data().size()});
    }
  });
  const double t0 = WallMs() + std::chrono::duration<double, std::milli>(kWarmup).count();
  const double t1 = t0 + seconds * 1000;
  {
    SocketWatcher watcher(std::move(watches));
    std::this_thread::sleep_for(kWarmup + std::chrono::duration<double>(seconds));
  }
  session->Close();
  consumer.join();

  std::vector<double> ages;
  double bytes = 0;
  int64_t last_index = -1, last_stamp = -1;
  for (const auto& a : arrivals) {
    if (a.at_ms < t0 || a.at_ms > t1) continue;
    ages.push_back(a.at_ms - static_cast<double>(a.stamp_ms));
    bytes += static_cast<double>(a.bytes);
    if (last_index >= 0 && a.index != last_index + 1) ++r.index_gaps;
    if (last_stamp >= 0) r.max_stamp_gap = std::max(r.max_stamp_gap, static_cast<double>(a.stamp_ms - last_stamp));
    last_index = a.index;
    last_stamp = a.stamp_ms;
  }
  r.ran = true;
  r.frames = ages.size();
  r.fps = static_cast<double>(ages.size()) / seconds;
  r.mbs = bytes / 1e6 / seconds;
  r.frame_kb = ages.empty() ? 0 : bytes / 1e3 / static_cast<double>(ages.size());
  r.p50 = Percentile(ages, 0.50);
  r.p99 = Percentile(ages, 0.99);
  r.max = ages.empty() ? 0 : *std::max_element(ages.begin(), ages.end());
  return r;
}

// Our mesh node as the dialler of a camera session.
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

std::shared_ptr<kiv::camera::Camera> ConnectSession(kiv::Dialer* dialer, const std::string& ip) {
  auto cam = kiv::camera::Camera::New("camera", ip, kCameraPort);
  cam->SetDialer(dialer);
  if (kiv::Error e = cam->ConnectContext(kiv::Scope::Background().WithTimeout(30s))) {
    std::fprintf(stderr, "  connect: %s\n", e.message().c_str());
    return nullptr;
  }
  return cam;
}

kivlab::camera::SimulatorOptions CameraOptions(std::string listen) {
  kivlab::camera::SimulatorOptions o;
  o.listen = std::move(listen);
  o.width = kWidth;
  o.height = kHeight;
  o.fps = kFps;
  o.quality = 80;
  o.frame_bytes = kFrameBytes;
  o.pictures = 30;  // a second of distinct pictures, encoded once: the camera's CPU is not what is measured
  o.event_every = 0ms;
  return o;
}

// The camera's node: accepts on the camera port and relays each connection
// to the simulator on loopback.
class CameraNode {
 public:
  CameraNode(std::unique_ptr<kiv::mesh::netstack::TcpListener> listener, std::string target)
      : listener_(std::move(listener)), target_(std::move(target)) {
    acceptor_ = std::thread([this] { Serve(); });
  }
  ~CameraNode() {
    scope_.Cancel();
    (void)listener_->Close();
    acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      for (auto& c : open_) (void)c->Close();
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
  }

 private:
  static void Pump(kiv::Conn& from, kiv::Conn& to) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (!to.Write(buf.data(), *n).ok()) break;
    }
    (void)to.CloseWrite();
  }
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept(scope_);
      if (!conn.ok()) return;
      std::shared_ptr<kiv::Conn> inside(std::move(*conn));
      std::lock_guard lock(mu_);
      open_.push_back(inside);
      relays_.emplace_back([this, inside] {
        kiv::TcpDialer dialer;
        auto out = dialer.DialContext(scope_.WithTimeout(5s), "tcp", target_);
        if (!out.ok()) {
          (void)inside->Close();
          return;
        }
        std::shared_ptr<kiv::Conn> outside(std::move(*out));
        {
          std::lock_guard lock(mu_);
          open_.push_back(outside);
        }
        std::thread back([inside, outside] { Pump(*outside, *inside); });
        Pump(*inside, *outside);
        (void)outside->Close();
        (void)inside->Close();
        back.join();
      });
    }
  }

  std::unique_ptr<kiv::mesh::netstack::TcpListener> listener_;
  std::string target_;
  kiv::Scope scope_ = kiv::Scope::Background().WithCancel();
  std::thread acceptor_;
  std::mutex mu_;  // guards relays_ and open_
  std::vector<std::thread> relays_;
  std::vector<std::shared_ptr<kiv::Conn>> open_;
};

std::string Ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", v);
  return b;
}

std::string Row(const char* path, int rtt_ms, double loss, const Result& r, const Result* base) {
  if (!r.ran) return "";
  const double goal = 2.0 * rtt_ms + 100;
  const bool met = r.fps >= kFps - 0.5 && r.p99 < goal;
  char b[640];
  std::string ratio = "-";
  if (base && base->ran && base->fps > 0) {
    char rb[32];
    std::snprintf(rb, sizeof rb, "%.2f", r.fps / base->fps);
    ratio = rb;
  }
  std::snprintf(b, sizeof b,
                "| %s | %d ms | %.1f%% | %.1f | %s | %s | %s | %s | %s | %s | %.0f | %.0f of %.0f | %.0f/%.0f | %.0f/%.0f | %.0f | %.0f of %.0f | %.0f/%.0f | %.1f ms, %.0f |\n",
                path, rtt_ms, loss * 100, r.fps, ratio.c_str(), Ms(r.p50).c_str(), Ms(r.p99).c_str(), Ms(r.max).c_str(),
                Ms(goal).c_str(), met ? "yes" : "no", r.max_stamp_gap, r.lost_datagrams, r.datagrams,
                r.loss.camera_rto, r.loss.camera_retrans, r.loss.lwip_rto, r.loss.lwip_fast, r.loss.udp_rcvbuf_client,
                r.loss.relay_drops, r.loss.relay_packets, r.loss.node_drops, r.loss.viewer_drops, r.loss.MeanWaitMs(),
                r.loss.node_long_waits);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string paths = argc > 2 ? argv[2] : "akb";
  const double rate_mbs = argc > 3 ? std::atof(argv[3]) : 0.0;
  if (geteuid() != 0) {
    std::printf("bench_wan_stream: skipped: needs root to make network namespaces and TUN devices\n");
    return 0;
  }
  auto list = [](const char* env, std::vector<double> def) {
    const char* v = std::getenv(env);
    if (!v || !*v) return def;
    std::vector<double> out;
    std::istringstream in(v);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::atof(item.c_str()));
    return out;
  };
  std::vector<Cell> cells{{0, 0, {}, {}, {}, {}}};  // unshaped: the floor of every path
  for (double r : list("KIV_WAN_RTTS", {10, 40, 120})) {
    for (double l : list("KIV_WAN_LOSSES", {0.001})) cells.push_back(Cell{static_cast<int>(r), l, {}, {}, {}, {}});
  }
  const uint64_t kSeed = 15;

  std::unique_ptr<kiv::linkemu::TunLink> link;
  auto shape = [&](int rtt_ms, double loss) {
    kiv::linkemu::TunLinkOptions o;
    kiv::linkemu::Symmetric(&o, std::chrono::milliseconds(rtt_ms), loss, kSeed,
                            static_cast<uint64_t>(rate_mbs * 1e6), rate_mbs > 0 ? static_cast<size_t>(4 << 20) : 0);
    link->Configure(o);
  };
  auto link_loss = [&](Result& r) {
    for (auto d : {kiv::linkemu::TunLink::kAToB, kiv::linkemu::TunLink::kBToA}) {
      auto c = link->counters(d);
      r.lost_datagrams += static_cast<double>(c.offered.lost);
      r.datagrams += static_cast<double>(c.offered.datagrams);
    }
  };
  std::string why;
  auto peer = WireguardGoPeer::Create(&why, 1280, [&](const std::string& c, const std::string& p, std::string* w) {
    kiv::linkemu::TunLinkOptions o;
    o.a = {c, "emu-c", WireguardGoPeer::kOurVethIp};
    o.b = {p, "emu-p", WireguardGoPeer::kPeerVethIp};
    auto l = kiv::linkemu::TunLink::Start(o);
    if (!l.ok()) {
      *w = l.error().message();
      return false;
    }
    link = std::move(*l);
    return true;
  });
  if (!peer) {
    std::printf("bench_wan_stream: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string& cns = peer->client_ns();
  const std::string& pns = peer->peer_ns();
  std::printf("WAN stream benchmark: %dx%d at %d fps, %zu-byte frames, %.0f s measured after %lld s, link rate %s, "
              "lwIP counters %s\n\n",
              kWidth, kHeight, kFps, kFrameBytes, seconds, static_cast<long long>(kWarmup.count()),
              rate_mbs > 0 ? (std::to_string(rate_mbs) + " MB/s").c_str() : "unlimited",
              kiv_lwip_stats_enabled() ? "on" : "off (build with -DKIV_LWIP_STATS=ON)");
  auto settle = [] { std::this_thread::sleep_for(500ms); };
  auto log = [&](const char* path, const Cell& c, const Result& r) {
    std::fprintf(stderr,
                 "  %-6s rtt %3d loss %.3f: %.1f fps (%.1f MB/s, %.0f KB frames, %zu index gaps), age p50 %.0f p99 %.0f "
                 "max %.0f ms, longest stamp gap %.0f ms; link lost %.0f of %.0f; camera TCP RTO %.0f rexmit %.0f; lwIP "
                 "RTO %.0f fast %.0f; client UDP rcvbuf errors %.0f; relay dropped %.0f of %.0f; DERP send queues dropped %.0f (camera node) %.0f (viewer); camera node's DERP queue wait mean %.1f ms, %.0f over 20 ms\n",
                 path, c.rtt_ms, c.loss, r.fps, r.mbs, r.frame_kb, r.index_gaps, r.p50, r.p99, r.max, r.max_stamp_gap,
                 r.lost_datagrams, r.datagrams, r.loss.camera_rto, r.loss.camera_retrans, r.loss.lwip_rto,
                 r.loss.lwip_fast, r.loss.udp_rcvbuf_client, r.loss.relay_drops, r.loss.relay_packets, r.loss.node_drops, r.loss.viewer_drops,
                 r.loss.MeanWaitMs(), r.loss.node_long_waits);
  };

  // Direct and kernel paths: the camera behind the wireguard-go peer.
  if (paths.find('a') != std::string::npos || paths.find('k') != std::string::npos) {
    kivlab::camera::CameraSimulator sim(
        CameraOptions(std::string(WireguardGoPeer::kPeerTunnelIp) + ":" + std::to_string(kCameraPort)));
    if (kiv::Error e = InNetns(pns, [&] { return sim.Start(); })) {
      std::fprintf(stderr, "camera: %s\n", e.message().c_str());
      return 1;
    }
    if (paths.find('a') != std::string::npos) {
      auto dp = InNetns(cns, [&] {
        kiv::mesh::DataPlaneOptions opts;
        opts.private_key = peer->client_key();
        opts.addresses = {WireguardGoPeer::kOurTunnelIp};
        return kiv::mesh::DataPlane::Start(opts);
      });
      if (!dp.ok() || (*dp)->AddPeer(peer->peer_public(), {std::string(WireguardGoPeer::kPeerTunnelIp) + "/32"},
                                     peer->peer_endpoint())) {
        std::fprintf(stderr, "data plane did not start\n");
        return 1;
      }
      for (auto& cell : cells) {
        shape(cell.rtt_ms, cell.loss);
        LossCounters c0 = Sample(cns, pns, nullptr);
        cell.direct = Stream([&] { return ConnectSession(dp->get(), WireguardGoPeer::kPeerTunnelIp); }, seconds,
                             {{pns, kCameraPort}});
        cell.direct.loss = Minus(Sample(cns, pns, nullptr), c0);
        link_loss(cell.direct);
        log("direct", cell, cell.direct);
        settle();
      }
      (*dp)->Close();
    }
    if (paths.find('k') != std::string::npos) {
      if (!peer->StartClientWireguardGo(&why)) {
        std::fprintf(stderr, "client wireguard-go: %s\n", why.c_str());
        return 1;
      }
      for (auto& cell : cells) {
        shape(cell.rtt_ms, cell.loss);
        LossCounters c0 = Sample(cns, pns, nullptr);
        cell.kernel = Stream(
            [&] { return InNetns(cns, [&] { return ConnectSession(nullptr, WireguardGoPeer::kPeerTunnelIp); }); },
            seconds, {{pns, kCameraPort}});
        cell.kernel.loss = Minus(Sample(cns, pns, nullptr), c0);
        link_loss(cell.kernel);
        log("kernel", cell, cell.kernel);
        settle();
      }
      peer->StopClientWireguardGo();
    }
    sim.Stop();
  }

  if (paths.find('b') != std::string::npos) {
    shape(0, 0);
    std::error_code ec;
    std::string dir = "/tmp/kiv-stream-wan." + std::to_string(getpid());
    std::filesystem::create_directories(dir, ec);
    {
      kivlab::camera::CameraSimulator sim(CameraOptions("127.0.0.1:0"));
      if (kiv::Error e = sim.Start()) {
        std::fprintf(stderr, "camera: %s\n", e.message().c_str());
        return 1;
      }
      RelaySide relay;
      size_t queue = 0;
      if (const char* q = std::getenv("KIV_STREAM_RELAY_QUEUE"); q && *q) queue = std::strtoul(q, nullptr, 10);
      if (!relay.Start(pns, dir, queue)) {
        std::fprintf(stderr, "relay side did not start\n");
        return 1;
      }
      std::string ip_cam, ip_viewer;
      auto cam_node = JoinRelayOnly(pns, relay, "stream-cam", dir + "/cam", &ip_cam);
      auto viewer = JoinRelayOnly(cns, relay, "stream-viewer", dir + "/viewer", &ip_viewer);
      if (!cam_node || !viewer) return 1;
      std::fprintf(stderr, "  relay queue: %zu packets per client\n", relay.relay_queue);
      auto listener = cam_node->Listen(kCameraPort);
      if (!listener.ok()) return 1;
      // The relay baseline: a second camera on the peer bridge's address,
      // streaming on kernel TCP through the bridges.
      kiv::bench::RelayBridges bridges;
      if (!bridges.Start(relay, cns, pns)) return 1;
      kivlab::camera::CameraSimulator bridge_sim(
          CameraOptions(std::string(kiv::bench::RelayBridges::kPeerIp) + ":" + std::to_string(kCameraPort)));
      if (kiv::Error e = InNetns(pns, [&] { return bridge_sim.Start(); })) {
        std::fprintf(stderr, "relay baseline camera: %s\n", e.message().c_str());
        return 1;
      }
      // The bridges' DERP send queues in the node fields: the peer's (the
      // camera's side) and the client's (the viewer's).
      auto sample_bridges = [&] {
        LossCounters c = Sample(cns, pns, relay.derp.get());
        auto cam = bridges.peer->RelayStats();
        c.node_drops = static_cast<double>(cam.dropped);
        c.node_sent = static_cast<double>(cam.sent);
        c.node_wait_us = static_cast<double>(cam.queue_wait_us);
        c.node_long_waits = static_cast<double>(cam.queue_waits_over_20ms);
        c.viewer_drops = static_cast<double>(bridges.client->RelayStats().dropped);
        return c;
      };
      {
        CameraNode serving(std::move(*listener), sim.Addr());
        NodeDialer dialer(*viewer);
        int shaped_rtt_ms = 0;  // the nodes joined unshaped
        for (auto& cell : cells) {
          shape(cell.rtt_ms, cell.loss);
          // The nodes' relay connections (kernel TCP, BBR here) were opened on the
          // path as it was before; BBR keeps that path's minimum RTT for 10 s and
          // sizes its window from it, so a connection that saw ~0 ms crawls at a few
          // packets per round trip on a 40 ms path until then. A relay on a real
          // path never saw a shorter RTT: let the model's window pass first.
          if (cell.rtt_ms != shaped_rtt_ms) std::this_thread::sleep_for(kMinRttWindow);
          shaped_rtt_ms = cell.rtt_ms;
          LossCounters c0 = Sample(cns, pns, relay.derp.get(), {cam_node.get(), viewer.get()});
          cell.relay = Stream([&] { return ConnectSession(&dialer, ip_cam); }, seconds,
                              {{pns, relay.derp->Port()}, {"", sim.Port()}});
          cell.relay.loss = Minus(Sample(cns, pns, relay.derp.get(), {cam_node.get(), viewer.get()}), c0);
          link_loss(cell.relay);
          log("derp", cell, cell.relay);
          settle();

          shape(cell.rtt_ms, cell.loss);
          LossCounters k0 = sample_bridges();
          cell.krelay = Stream(
              [&] {
                return InNetns(cns, [&] { return ConnectSession(nullptr, kiv::bench::RelayBridges::kPeerIp); });
              },
              seconds, {{pns, relay.derp->Port()}, {pns, kCameraPort}});
          cell.krelay.loss = Minus(sample_bridges(), k0);
          link_loss(cell.krelay);
          log("krelay", cell, cell.krelay);
          settle();
        }
      }
      bridge_sim.Stop();
      (void)viewer->Close();
      (void)cam_node->Close();
      sim.Stop();
    }
    std::filesystem::remove_all(dir, ec);
  }

  std::printf(
      "fps delivered; ratio = fps / the same path unshaped; age = arrival - capture stamp (ms, p50/p99/max);\n"
      "goal: %d fps and p99 < 2 RTT + 100 ms; stamp gap = longest pause between capture stamps (the camera held\n"
      "back); link lost = datagrams the emulator dropped, both ways; camera TCP = the camera's kernel TCP timeouts/\n"
      "retransmitted segments; lwIP = retransmission-timer expiries/fast retransmits of our nodes; node DERP queue\n"
      "drops = datagrams our nodes' own DERP send queues dropped; camera node DERP queue wait = mean time a datagram\n"
      "waited in the camera node's DERP send queue, and how many waited over 20 ms; kernel via relay = the session\n"
      "over kernel TCP through the same relay and link (TunRelayBridge in each namespace; its camera TCP counters\n"
      "include the relay's own connections, its DERP queue columns are the bridges')\n\n",
      kFps);
  std::printf("| path | RTT | loss | fps | ratio | age p50 | age p99 | age max | goal p99 < | met | stamp gap | link lost | "
              "camera TCP RTO/rexmit | lwIP RTO/fast | client UDP rcvbuf errors | relay drops | DERP send queue drops camera node/viewer | camera node DERP queue wait mean, over 20 ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const Cell& floor = cells.front();
  for (const auto& c : cells) std::printf("%s", Row("direct", c.rtt_ms, c.loss, c.direct, &floor.direct).c_str());
  for (const auto& c : cells) std::printf("%s", Row("kernel", c.rtt_ms, c.loss, c.kernel, &floor.kernel).c_str());
  for (const auto& c : cells) std::printf("%s", Row("DERP", c.rtt_ms, c.loss, c.relay, &floor.relay).c_str());
  for (const auto& c : cells) {
    std::printf("%s", Row("kernel via relay", c.rtt_ms, c.loss, c.krelay, &floor.krelay).c_str());
  }
  return 0;
}
