// Bulk TCP over a shaped WAN path, against Linux's TCP over the same path in
// the same run. Two namespaces of this process's own are joined by the link
// emulator (tools/linkemu) at RTT 10, 40 and 120 ms and loss 0, 0.1 % and 1 %
// each way; the loss sequence starts afresh for every transfer, so each
// transfer meets the same losses by datagram number.
//
//   (a) direct: our node (lwIP + our WireGuard over UDP) in the client
//       namespace to a wireguard-go peer in the other, both directions;
//   baseline: kernel TCP through a second wireguard-go in the client
//       namespace to the same peer, the same UDP datagrams over the same link;
//   (b) relay: our node in the client namespace to another of our nodes
//       beside the DERP relay (and the control server) in the peer
//       namespace, so the shaped link lies between the node and its relay;
//   relay baseline: kernel TCP between the same namespaces through a
//       TunRelayBridge in each (our WireGuard and our DERP transport under a
//       TUN device), the same relay and link, in the same cell right after.
//
// Per cell: MB/s and the ratio against the kernel baseline, and for our
// transfers the lwIP retransmission-timer expiries and fast retransmits
// (needs a build with -DKIV_LWIP_STATS=ON), for the kernel's the segments
// it retransmitted and its timeouts. Needs root.
//
// The kernel baseline uses the machine's default congestion control (BBR
// here, which does not slow down for random loss); KIV_WAN_KERNEL_CC=cubic
// (a comma-separated list) runs it again with each one named and adds a
// table of our figures against those.
//
//   bench_wan [seconds per transfer = 3] [paths = ab] [rate MB/s = 0 (unlimited)]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control_server.h"
#include "derp/derp_server.h"
#include "interop_wireguard_go.h"
#include "kiv_lwip_stats.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/stack.h"
#include "relay_side.h"
#include "support/mesh_join.h"
#include "tun_link.h"

namespace {

// How long the kernel's BBR keeps a path's minimum RTT (its min-RTT filter).
constexpr std::chrono::milliseconds kMinRttWindow{10500};

using namespace std::chrono_literals;
using kiv::mesh::interop::InNetns;
using kiv::mesh::interop::ListenTcpIn;
using kiv::mesh::interop::WireguardGoPeer;
using Clock = std::chrono::steady_clock;
using kiv::bench::JoinRelayOnly;
using kiv::bench::KernelCounter;
using kiv::bench::RelaySide;

constexpr uint16_t kSinkPort = 8080;
constexpr uint16_t kMeshPort = 9000;
constexpr size_t kChunk = 64 * 1024;

// One end of a byte stream: our netstack's Conn or a kernel socket.
struct Stream {
  std::function<long(const void*, size_t, Clock::time_point)> write;  // bytes, or <= 0 to stop
  std::function<long(void*, size_t)> read;                          // bytes, or <= 0 at the end
  std::function<void()> close;
};

Stream FromConn(std::shared_ptr<kiv::Conn> c) {
  Stream s;
  s.write = [c](const void* p, size_t n, Clock::time_point until) -> long {
    c->SetWriteDeadline(until);
    auto w = c->Write(p, n);
    return w.ok() ? static_cast<long>(*w) : -1;
  };
  s.read = [c](void* p, size_t n) -> long {
    auto r = c->Read(p, n);
    return r.ok() ? static_cast<long>(*r) : -1;
  };
  s.close = [c] { (void)c->Close(); };
  return s;
}

Stream FromFd(int fd) {
  Stream s;
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  s.write = [fd](const void* p, size_t n, Clock::time_point until) -> long {
    while (Clock::now() < until) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w > 0) return w;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    return -1;
  };
  s.read = [fd](void* p, size_t n) -> long { return recv(fd, p, n, 0); };
  s.close = [fd] {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  };
  return s;
}

// Writes into tx for `seconds` while a reader drains rx; MB/s received by
// then (slow start included, as a stream that starts on this path would see).
double TimedTransfer(Stream& tx, Stream& rx, double seconds) {
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      long n = rx.read(buf.data(), buf.size());
      if (n <= 0) return;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (tx.write(chunk.data(), chunk.size(), until) <= 0) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t bytes = got.load();
  tx.close();
  rx.close();
  reader.join();
  return static_cast<double>(bytes) / 1e6 / elapsed;
}

int ConnectIn(const std::string& ns, const char* ip, uint16_t port) {
  int fd = InNetns(ns, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a DERP send queue wrote between two readings: the mean wait (ms) and
// how many datagrams waited over 20 ms.
struct QueueWait {
  double mean_ms = 0, over_20ms = 0;
};
QueueWait QueueWaitBetween(const kiv::mesh::derp::TransportStats& a, const kiv::mesh::derp::TransportStats& b) {
  const double sent = static_cast<double>(b.sent - a.sent);
  return {sent > 0 ? static_cast<double>(b.queue_wait_us - a.queue_wait_us) / sent / 1000 : 0,
          static_cast<double>(b.queue_waits_over_20ms - a.queue_waits_over_20ms)};
}

struct KernelLoss {
  double retrans = 0, timeouts = 0;
};
KernelLoss KernelLossIn(const std::string& ns) {
  return {KernelCounter(ns, "/proc/net/snmp", "Tcp:", "RetransSegs"),
          KernelCounter(ns, "/proc/net/netstat", "TcpExt:", "TCPTimeouts")};
}

struct LwipLoss {
  double rto = 0, fast = 0, recovery = 0;
};
LwipLoss LwipLossNow() {
  LwipLoss l;
  kiv::mesh::netstack::Stack::Get().loop().RunSync([&] {
    auto c = kiv_lwip_tcp_counters();
    l.rto = static_cast<double>(c.rto_expiries);
    l.fast = static_cast<double>(c.fast_retransmits);
    l.recovery = static_cast<double>(c.recovery_retransmits);
  });
  return l;
}

struct Figure {
  double mbs = -1;
  double rto = 0, fast = 0;  // lwIP (ours) or kernel retransmitted segments / timeouts
  double relay_drops = 0, relay_packets = 0;  // relay path: the relay's own counters
  double node_drops = 0;                      // relay path: both nodes' own DERP send queues
  double drain_s = 0;                         // relay path: wait for the transfer to drain afterwards
};

struct Cell {
  int rtt_ms;
  double loss;
  Figure ours_up, ours_down, base_up, base_down, derp_up, derp_down;
  Figure krelay_up, krelay_down;  // kernel TCP through the same relay (TunRelayBridge)
  std::vector<Figure> alt_up, alt_down;  // per KIV_WAN_KERNEL_CC entry
};

std::string Fmt(const Figure& f) {
  if (f.mbs < 0) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", f.mbs);
  return b;
}
std::string Ratio(const Figure& a, const Figure& base) {
  if (a.mbs < 0 || base.mbs <= 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", a.mbs / base.mbs);
  return b;
}
std::string Loss(const Figure& f) {
  if (f.mbs < 0) return "-";
  char b[48];
  std::snprintf(b, sizeof b, "%.0f/%.0f", f.rto, f.fast);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string paths = argc > 2 ? argv[2] : "ab";
  const double rate_mbs = argc > 3 ? std::atof(argv[3]) : 0.0;
  if (geteuid() != 0) {
    std::printf("bench_wan: skipped: needs root to make network namespaces and TUN devices\n");
    return 0;
  }
  // KIV_WAN_RTTS="40" / KIV_WAN_LOSSES="0.001" narrow the matrix.
  auto list = [](const char* env, std::vector<double> def) {
    const char* v = std::getenv(env);
    if (!v || !*v) return def;
    std::vector<double> out;
    std::istringstream in(v);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::atof(item.c_str()));
    return out;
  };
  std::vector<int> rtts;
  for (double r : list("KIV_WAN_RTTS", {10, 40, 120})) rtts.push_back(static_cast<int>(r));
  const std::vector<double> losses = list("KIV_WAN_LOSSES", {0, 0.001, 0.01});
  const uint64_t kSeed = 15;

  std::unique_ptr<kiv::linkemu::TunLink> link;
  auto shape = [&](int rtt_ms, double loss) {
    kiv::linkemu::TunLinkOptions o;
    kiv::linkemu::Symmetric(&o, std::chrono::milliseconds(rtt_ms), loss, kSeed,
                            static_cast<uint64_t>(rate_mbs * 1e6), rate_mbs > 0 ? static_cast<size_t>(4 << 20) : 0);
    link->Configure(o);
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
    std::printf("bench_wan: skipped: %s\n", why.c_str());
    return 0;
  }
  std::printf("WAN benchmark: %.1f s per transfer, link rate %s, lwIP counters %s\n\n", seconds,
              rate_mbs > 0 ? (std::to_string(rate_mbs) + " MB/s").c_str() : "unlimited",
              kiv_lwip_stats_enabled() ? "on" : "off (build with -DKIV_LWIP_STATS=ON)");
  int sink = ListenTcpIn(peer->peer_ns(), WireguardGoPeer::kPeerTunnelIp, kSinkPort);
  if (sink < 0) {
    std::fprintf(stderr, "sink listener failed\n");
    return 1;
  }
  auto accept_sink = [&] { return accept4(sink, nullptr, nullptr, SOCK_CLOEXEC); };

  std::vector<Cell> cells;
  for (int r : rtts) {
    for (double l : losses) cells.push_back(Cell{r, l, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
  }
  // Further baselines: the kernel with these congestion controls.
  std::vector<std::string> alt_ccs;
  if (const char* v = std::getenv("KIV_WAN_KERNEL_CC"); v && *v) {
    std::istringstream in(v);
    for (std::string item; std::getline(in, item, ',');) {
      if (!item.empty()) alt_ccs.push_back(item);
    }
  }
  for (auto& c : cells) {
    c.alt_up.resize(alt_ccs.size());
    c.alt_down.resize(alt_ccs.size());
  }
  auto settle = [] { std::this_thread::sleep_for(300ms); };

  if (paths.find('a') != std::string::npos) {
    // Ours, every cell, one data plane.
    auto dp = InNetns(peer->client_ns(), [&] {
      kiv::mesh::DataPlaneOptions opts;
      opts.private_key = peer->client_key();
      opts.addresses = {WireguardGoPeer::kOurTunnelIp};
      return kiv::mesh::DataPlane::Start(opts);
    });
    if (!dp.ok() ||
        (*dp)->AddPeer(peer->peer_public(), {std::string(WireguardGoPeer::kPeerTunnelIp) + "/32"},
                       peer->peer_endpoint())) {
      std::fprintf(stderr, "data plane did not start\n");
      return 1;
    }
    for (auto& cell : cells) {
      for (int up = 1; up >= 0; --up) {
        shape(cell.rtt_ms, cell.loss);
        auto c = (*dp)->Dial(kiv::Scope::Background().WithTimeout(20s), "tcp",
                             std::string(WireguardGoPeer::kPeerTunnelIp) + ":" + std::to_string(kSinkPort));
        if (!c.ok()) {
          std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
          continue;
        }
        int s = accept_sink();
        Stream ours = FromConn(std::shared_ptr<kiv::Conn>(std::move(*c)));
        Stream kernel = FromFd(s);
        LwipLoss l0 = LwipLossNow();
        const double rcvbuf0 = KernelCounter(peer->peer_ns(), "/proc/net/snmp", "Udp:", "RcvbufErrors");
        Figure f;
        f.mbs = up ? TimedTransfer(ours, kernel, seconds) : TimedTransfer(kernel, ours, seconds);
        const double rcvbuf = KernelCounter(peer->peer_ns(), "/proc/net/snmp", "Udp:", "RcvbufErrors") - rcvbuf0;
        LwipLoss l1 = LwipLossNow();
        f.rto = l1.rto - l0.rto;
        f.fast = l1.fast - l0.fast;
        (up ? cell.ours_up : cell.ours_down) = f;
        auto way = link->counters(up ? kiv::linkemu::TunLink::kAToB : kiv::linkemu::TunLink::kBToA);
        std::fprintf(stderr, "  ours   rtt %3d loss %.3f %s: %.2f MB/s (link: %" PRIu64 " datagrams, %" PRIu64 " lost; peer socket overflows %.0f; lwIP RTO %.0f, fast retransmits %.0f, recovery retransmits %.0f)\n",
                     cell.rtt_ms, cell.loss, up ? "up  " : "down", f.mbs, way.offered.datagrams, way.offered.lost, rcvbuf,
                     f.rto, f.fast, l1.recovery - l0.recovery);
        settle();
      }
    }
    (*dp)->Close();

    // The baseline: kernel TCP through wireguard-go on both ends.
    if (!peer->StartClientWireguardGo(&why)) {
      std::fprintf(stderr, "client wireguard-go: %s\n", why.c_str());
      return 1;
    }
    // cc: "" for the machine's default, else the congestion control set on
    // both sockets; the figures land in base_* or alt_*[alt].
    auto run_kernel = [&](const std::string& cc, int alt) {
      for (auto& cell : cells) {
        for (int up = 1; up >= 0; --up) {
          shape(cell.rtt_ms, cell.loss);
          int c = ConnectIn(peer->client_ns(), WireguardGoPeer::kPeerTunnelIp, kSinkPort);
          if (c < 0) {
            std::fprintf(stderr, "kernel connect failed\n");
            continue;
          }
          int s = accept_sink();
          if (!cc.empty()) {
            for (int fd : {c, s}) {
              if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size())) != 0) {
                std::fprintf(stderr, "TCP_CONGESTION %s: %s\n", cc.c_str(), std::strerror(errno));
              }
            }
          }
          Stream client = FromFd(c), server = FromFd(s);
          const std::string& sender_ns = up ? peer->client_ns() : peer->peer_ns();
          KernelLoss k0 = KernelLossIn(sender_ns);
          Figure f;
          f.mbs = up ? TimedTransfer(client, server, seconds) : TimedTransfer(server, client, seconds);
          KernelLoss k1 = KernelLossIn(sender_ns);
          f.rto = k1.timeouts - k0.timeouts;
          f.fast = k1.retrans - k0.retrans;
          if (alt < 0) {
            (up ? cell.base_up : cell.base_down) = f;
          } else {
            (up ? cell.alt_up : cell.alt_down)[static_cast<size_t>(alt)] = f;
          }
          std::fprintf(stderr, "  kernel%s%s rtt %3d loss %.3f %s: %.2f MB/s\n", cc.empty() ? "" : " ", cc.c_str(),
                       cell.rtt_ms, cell.loss, up ? "up  " : "down", f.mbs);
          settle();
        }
      }
    };
    run_kernel("", -1);
    for (size_t i = 0; i < alt_ccs.size(); ++i) run_kernel(alt_ccs[i], static_cast<int>(i));
    peer->StopClientWireguardGo();
  }

  if (paths.find('b') != std::string::npos) {
    shape(0, 0);
    std::error_code ec;
    std::string dir = "/tmp/kiv-bench-wan." + std::to_string(getpid());
    std::filesystem::create_directories(dir, ec);
    {
      RelaySide relay;
      if (!relay.Start(peer->peer_ns(), dir)) {
        std::fprintf(stderr, "relay side did not start\n");
        return 1;
      }
      std::string ip_a, ip_b;
      auto b = JoinRelayOnly(peer->peer_ns(), relay, "wan-b", dir + "/b", &ip_b);
      auto a = JoinRelayOnly(peer->client_ns(), relay, "wan-a", dir + "/a", &ip_a);
      if (!a || !b) return 1;
      auto listener = b->Listen(kMeshPort);
      if (!listener.ok()) return 1;
      // The relay baseline: kernel TCP between the namespaces through two
      // bridges on the same relay, over the same link.
      kiv::bench::RelayBridges bridges;
      if (!bridges.Start(relay, peer->client_ns(), peer->peer_ns())) return 1;
      int bridge_sink = ListenTcpIn(peer->peer_ns(), kiv::bench::RelayBridges::kPeerIp, kSinkPort);
      if (bridge_sink < 0) {
        std::fprintf(stderr, "relay baseline sink listener failed\n");
        return 1;
      }
      // What the closed connection still had buffered keeps crossing the
      // relay; the next transfer starts only once the relay has forwarded
      // nothing for a few round trips, or it would share the path with it.
      // Returns how long the relay kept moving packets.
      auto drain = [&](int rtt_ms) {
        const auto drain0 = Clock::now();
        const auto quiet = std::max<Clock::duration>(500ms, std::chrono::milliseconds(rtt_ms) * 6);
        uint64_t moved = 0;
        auto moved_at = Clock::now();
        while (Clock::now() - drain0 < 30s) {
          auto st = relay.derp->Stats();
          if (st.packets_forwarded + st.packets_dropped != moved) {
            moved = st.packets_forwarded + st.packets_dropped;
            moved_at = Clock::now();
          } else if (Clock::now() - moved_at >= quiet) {
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
        return std::chrono::duration<double>(moved_at - drain0).count();
      };
      int shaped_rtt_ms = 0;  // the nodes joined unshaped
      for (auto& cell : cells) {
        for (int up = 1; up >= 0; --up) {
          shape(cell.rtt_ms, cell.loss);
          // The nodes' relay connections (kernel TCP, BBR here) were opened on the
          // path as it was before; BBR keeps that path's minimum RTT for 10 s and
          // sizes its window from it, so a connection that saw ~0 ms crawls at a few
          // packets per round trip on a 40 ms path until then. A relay on a real
          // path never saw a shorter RTT: let the model's window pass first.
          if (cell.rtt_ms != shaped_rtt_ms) std::this_thread::sleep_for(kMinRttWindow);
          shaped_rtt_ms = cell.rtt_ms;
          auto c = a->Dial(kiv::Scope::Background().WithTimeout(30s), "tcp", ip_b + ":" + std::to_string(kMeshPort));
          if (!c.ok()) {
            std::fprintf(stderr, "dial over the relay: %s\n", c.error().message().c_str());
            continue;
          }
          auto s = (*listener)->Accept(kiv::Scope::Background().WithTimeout(30s));
          if (!s.ok()) continue;
          Stream sa = FromConn(std::shared_ptr<kiv::Conn>(std::move(*c)));
          Stream sb = FromConn(std::shared_ptr<kiv::Conn>(std::move(*s)));
          LwipLoss l0 = LwipLossNow();
          auto st0 = relay.derp->Stats();
          const uint64_t node_drops0 = a->RelayStats().dropped + b->RelayStats().dropped;
          kiv::mesh::MeshNode* sender = up ? a.get() : b.get();
          const auto q0 = sender->RelayStats();
          Figure f;
          f.mbs = up ? TimedTransfer(sa, sb, seconds) : TimedTransfer(sb, sa, seconds);
          f.drain_s = drain(cell.rtt_ms);
          auto st1 = relay.derp->Stats();
          LwipLoss l1 = LwipLossNow();
          f.rto = l1.rto - l0.rto;
          f.fast = l1.fast - l0.fast;
          f.relay_drops = static_cast<double>(st1.packets_dropped - st0.packets_dropped);
          f.relay_packets = f.relay_drops + static_cast<double>(st1.packets_forwarded - st0.packets_forwarded);
          f.node_drops = static_cast<double>(a->RelayStats().dropped + b->RelayStats().dropped - node_drops0);
          (up ? cell.derp_up : cell.derp_down) = f;
          // The sending node's DERP send queue: mean wait of what it wrote.
          const auto q1 = sender->RelayStats();
          const QueueWait qw = QueueWaitBetween(q0, q1);
          std::fprintf(stderr,
                       "  derp   rtt %3d loss %.3f %s: %.2f MB/s (relay dropped %.0f of %.0f, node queues %.0f; lwIP RTO "
                       "%.0f, fast retransmits %.0f; sender's DERP queue wait mean %.1f ms, %.0f over 20 ms; drained %.1f s after)\n",
                       cell.rtt_ms, cell.loss, up ? "up  " : "down", f.mbs, f.relay_drops, f.relay_packets, f.node_drops,
                       f.rto, f.fast, qw.mean_ms, qw.over_20ms,
                       f.drain_s);
          settle();

          // The relay baseline in the same cell and direction.
          shape(cell.rtt_ms, cell.loss);
          int kc = ConnectIn(peer->client_ns(), kiv::bench::RelayBridges::kPeerIp, kSinkPort);
          if (kc < 0) {
            std::fprintf(stderr, "kernel connect through the relay failed\n");
            continue;
          }
          int ks = accept4(bridge_sink, nullptr, nullptr, SOCK_CLOEXEC);
          Stream client = FromFd(kc), server = FromFd(ks);
          const std::string& sender_ns = up ? peer->client_ns() : peer->peer_ns();
          kiv::bench::TunRelayBridge* bridge = up ? bridges.client.get() : bridges.peer.get();
          KernelLoss k0 = KernelLossIn(sender_ns);
          auto kst0 = relay.derp->Stats();
          const uint64_t bridge_drops0 = bridges.QueueDrops();
          const auto bq0 = bridge->RelayStats();
          Figure k;
          k.mbs = up ? TimedTransfer(client, server, seconds) : TimedTransfer(server, client, seconds);
          k.drain_s = drain(cell.rtt_ms);
          KernelLoss k1 = KernelLossIn(sender_ns);
          auto kst1 = relay.derp->Stats();
          k.rto = k1.timeouts - k0.timeouts;
          k.fast = k1.retrans - k0.retrans;
          k.relay_drops = static_cast<double>(kst1.packets_dropped - kst0.packets_dropped);
          k.relay_packets = k.relay_drops + static_cast<double>(kst1.packets_forwarded - kst0.packets_forwarded);
          k.node_drops = static_cast<double>(bridges.QueueDrops() - bridge_drops0);
          (up ? cell.krelay_up : cell.krelay_down) = k;
          const auto bq1 = bridge->RelayStats();
          const QueueWait bw = QueueWaitBetween(bq0, bq1);
          std::fprintf(stderr,
                       "  krelay rtt %3d loss %.3f %s: %.2f MB/s (relay dropped %.0f of %.0f, bridge queues %.0f; sender "
                       "namespace's TCP timeouts %.0f, retransmitted segments %.0f; sender's DERP queue wait mean %.1f ms, "
                       "%.0f over 20 ms; drained %.1f s after)\n",
                       cell.rtt_ms, cell.loss, up ? "up  " : "down", k.mbs, k.relay_drops, k.relay_packets, k.node_drops,
                       k.rto, k.fast, bw.mean_ms, bw.over_20ms,
                       k.drain_s);
          settle();
        }
      }
      close(bridge_sink);
      (void)(*listener)->Close();
      (void)a->Close();
      (void)b->Close();
    }
    std::filesystem::remove_all(dir, ec);
  }
  close(sink);

  std::printf(
      "MB/s; ratio = ours / kernel in the same cell; loss = timeouts/retransmitted segments (kernel),\n"
      "RTO expiries/fast retransmits (lwIP, both our ends together on the relay path)\n\n");
  std::printf("| RTT | loss | kernel up | ours up | ratio | kernel down | ours down | ratio | DERP up | ratio | "
              "DERP down | ratio | loss k up/ours up | loss k down/ours down | loss DERP up/down | relay drops up/down | node DERP queue drops up/down |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : cells) {
    std::printf("| %d ms | %.1f%% | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s / %s | %s / %s | %.0f of %.0f / %.0f of %.0f | %.0f / %.0f |\n",
                c.rtt_ms, c.loss * 100, Fmt(c.base_up).c_str(), Fmt(c.ours_up).c_str(),
                Ratio(c.ours_up, c.base_up).c_str(), Fmt(c.base_down).c_str(), Fmt(c.ours_down).c_str(),
                Ratio(c.ours_down, c.base_down).c_str(), Fmt(c.derp_up).c_str(), Ratio(c.derp_up, c.base_up).c_str(),
                Fmt(c.derp_down).c_str(), Ratio(c.derp_down, c.base_down).c_str(), Loss(c.base_up).c_str(),
                Loss(c.ours_up).c_str(), Loss(c.base_down).c_str(), Loss(c.ours_down).c_str(),
                Loss(c.derp_up).c_str(), Loss(c.derp_down).c_str(), c.derp_up.relay_drops, c.derp_up.relay_packets,
                c.derp_down.relay_drops, c.derp_down.relay_packets, c.derp_up.node_drops, c.derp_down.node_drops);
  }
  if (paths.find('b') != std::string::npos) {
    std::printf(
        "\nThe relay path against its own baseline: kernel TCP (the machine's default congestion control) through\n"
        "the same relay and link, its packets sealed by our WireGuard and carried by our DERP transport\n"
        "(TunRelayBridge); DERP / krelay = ours over the relay / that baseline; direct kernel as in the table above.\n"
        "loss krelay = timeouts/retransmitted segments of the sending namespace's kernel TCP (its relay\n"
        "connection included); relay drops = the relay's own counters; queue drops = the two bridges' or our two\n"
        "nodes' DERP send queues\n\n");
    std::printf("| RTT | loss | kernel direct up | krelay up | DERP up | DERP / krelay up | krelay / direct up | "
                "kernel direct down | krelay down | DERP down | DERP / krelay down | krelay / direct down | "
                "loss krelay up/down | relay drops krelay up / down | relay drops DERP up / down | "
                "queue drops krelay up/down | queue drops DERP up/down | drained krelay / DERP up, down (s) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& c : cells) {
      std::printf("| %d ms | %.1f%% | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %.0f of %.0f / %.0f of %.0f "
                  "| %.0f of %.0f / %.0f of %.0f | %.0f / %.0f | %.0f / %.0f | %.1f / %.1f, %.1f / %.1f |\n",
                  c.rtt_ms, c.loss * 100, Fmt(c.base_up).c_str(), Fmt(c.krelay_up).c_str(), Fmt(c.derp_up).c_str(),
                  Ratio(c.derp_up, c.krelay_up).c_str(), Ratio(c.krelay_up, c.base_up).c_str(),
                  Fmt(c.base_down).c_str(), Fmt(c.krelay_down).c_str(), Fmt(c.derp_down).c_str(),
                  Ratio(c.derp_down, c.krelay_down).c_str(), Ratio(c.krelay_down, c.base_down).c_str(),
                  Loss(c.krelay_up).c_str(), Loss(c.krelay_down).c_str(), c.krelay_up.relay_drops,
                  c.krelay_up.relay_packets, c.krelay_down.relay_drops, c.krelay_down.relay_packets,
                  c.derp_up.relay_drops, c.derp_up.relay_packets, c.derp_down.relay_drops, c.derp_down.relay_packets,
                  c.krelay_up.node_drops, c.krelay_down.node_drops, c.derp_up.node_drops, c.derp_down.node_drops,
                  c.krelay_up.drain_s, c.derp_up.drain_s, c.krelay_down.drain_s, c.derp_down.drain_s);
    }
  }
  for (size_t i = 0; i < alt_ccs.size(); ++i) {
    std::printf("\nThe kernel baseline with %s (the table above: the machine's default); ratio = ours / kernel %s\n\n",
                alt_ccs[i].c_str(), alt_ccs[i].c_str());
    std::printf("| RTT | loss | kernel %s up | ours up | ratio | kernel %s down | ours down | ratio | loss k up / k down |\n",
                alt_ccs[i].c_str(), alt_ccs[i].c_str());
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& c : cells) {
      std::printf("| %d ms | %.1f%% | %s | %s | %s | %s | %s | %s | %s / %s |\n", c.rtt_ms, c.loss * 100,
                  Fmt(c.alt_up[i]).c_str(), Fmt(c.ours_up).c_str(), Ratio(c.ours_up, c.alt_up[i]).c_str(),
                  Fmt(c.alt_down[i]).c_str(), Fmt(c.ours_down).c_str(), Ratio(c.ours_down, c.alt_down[i]).c_str(),
                  Loss(c.alt_up[i]).c_str(), Loss(c.alt_down[i]).c_str());
    }
  }
  return 0;
}
