// Bulk TCP throughput through our node (lwIP + our WireGuard + UDP) to a
// wireguard-go peer in a network namespace, against the same transfers
// between two wireguard-go instances with kernel TCP on both ends, measured
// in the same run over the same veth. Both tunnels use the MTU of 1280.
// Reported per direction: MB/s of each and their ratio, client-side CPU per
// MB (our loop thread + the application thread, against the client
// wireguard-go process + the application thread), and peak memory (this
// process, against the client wireguard-go). Needs root.
#include <benchmark/benchmark.h>

#include <future>

#include "interop_wireguard_go.h"
#include "mesh/netstack/data_plane.h"
#include "mesh/netstack/stack.h"

namespace kiv::mesh {
namespace {

using interop::KernelTcpServer;
using interop::WireguardGoPeer;

// Moves 64 MiB up and then down through the in-process data plane, then does the same through a
// client wireguard-go with kernel sockets, against the same server. The two clients run one after
// the other, so they do not compete for the CPU or the link. Around each transfer the benchmark
// takes differences of CPU time and of the peer's drop counter. The transfer functions return
// seconds, with 0 for failure, and the report is written only if all four succeeded.
constexpr uint64_t kBytes = 64ull * 1024 * 1024;
constexpr uint16_t kPort = 8080;

// CPU seconds used so far by the calling thread alone, so two readings must come from the same
// thread to be subtracted.
double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the clock read on the loop thread, since the clock covers only its caller.
double LoopCpu() {
  double v = 0;
  netstack::Stack::Get().loop().RunSync([&] { v = ThreadCpu(); });
  return v;
}

// User plus system CPU seconds of a whole process, with its threads. At 100 ticks a second, utime
// 150 and stime 50 give 2.0. An unreadable stat file gives 0.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses, so counting starts after the last one.
  auto close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text now begins at field 3, the process state; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM is the highest resident size the process has reached, given in kB: 20480 becomes 20.
// Returns 0 if the line or the process is missing.
double PeakRssMb(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Datagrams the peer's kernel dropped because wireguard-go's socket buffer
// was full: what a bursty sender costs the peer.
double PeerRcvbufErrors(const WireguardGoPeer& peer) {
  std::string out;
  interop::Run({"ip", "netns", "exec", peer.peer_ns(), "cat", "/proc/net/snmp"}, &out);
  std::istringstream in(out);
  std::string header, values;
  // The file comes in pairs of lines, column names and then values, both starting with the
  // protocol. Matching by name keeps this independent of the column order.
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream hn(header), vn(values);
    std::string h, v;
    while (hn >> h && vn >> v) {
      // A total since the namespace was created, so callers subtract a reading taken before the
      // transfer.
      if (h == "RcvbufErrors") return std::stod(v);
    }
  }
  return 0;
}

// Sends kBytes then waits for the server to see the end; or receives
// kBytes sent by the server. Returns seconds, 0 on failure.
double TransferOurs(DataPlane& dp, KernelTcpServer& server, bool upload) {
  server.set_send_bytes(upload ? 0 : kBytes);
  // The server has to be accepting while this thread dials. On an early return the future's
  // destructor still waits for ServeOne, which uses server by reference.
  auto served = std::async(std::launch::async, [&] { return server.ServeOne(); });
  auto conn = dp.Dial(Scope::Background().WithTimeout(std::chrono::seconds(20)), "tcp",
                      std::string(WireguardGoPeer::kPeerTunnelIp) + ":" + std::to_string(kPort));
  if (!conn.ok()) {
    fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    return 0;
  }
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  // Started after the dial, so connection set-up is not counted.
  auto start = std::chrono::steady_clock::now();
  uint64_t moved = 0;
  if (upload) {
    while (moved < kBytes) {
      // Capped at what is left, so exactly kBytes are offered even after short writes.
      auto w = (*conn)->Write(buf.data(), std::min<uint64_t>(buf.size(), kBytes - moved));
      if (!w.ok()) return 0;
      moved += *w;
    }
    (*conn)->CloseWrite();
  }
  // For a download this takes in the data. For an upload the server sends nothing, so it just
  // waits for the server to end the connection.
  for (;;) {
    auto n = (*conn)->Read(buf.data(), buf.size());
    if (!n.ok()) break;
    moved += *n;
  }
  (*conn)->Close();
  auto r = served.get();
  // Taken after the server has finished, so an upload's time includes delivery and not just
  // buffering on our side.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The server's own count decides: what it received for an upload, what it sent for a download.
  if (!r || (upload ? r->received : r->sent) != kBytes) return 0;
  return secs;
}

// The kernel TCP counterpart of TransferOurs, with the same buffer size, timing points and success
// test, so the two results can be divided.
double TransferKernel(const std::string& ns, KernelTcpServer& server, bool upload) {
  server.set_send_bytes(upload ? 0 : kBytes);
  auto served = std::async(std::launch::async, [&] { return server.ServeOne(); });
  // A socket stays in the namespace it was created in, so only this call has to run there; connect
  // then works from outside.
  int fd = interop::InNetns(ns, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, WireguardGoPeer::kPeerTunnelIp, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("connect");
    close(fd);
    return 0;
  }
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  auto start = std::chrono::steady_clock::now();
  uint64_t moved = 0;
  if (upload) {
    while (moved < kBytes) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the process.
      ssize_t w = send(fd, buf.data(), std::min<uint64_t>(buf.size(), kBytes - moved), MSG_NOSIGNAL);
      // Leaves the loop without returning; the byte count check at the end then reports the
      // failure.
      if (w <= 0) break;
      moved += static_cast<uint64_t>(w);
    }
    shutdown(fd, SHUT_WR);
  }
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
  }
  close(fd);
  auto r = served.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r || (upload ? r->received : r->sent) != kBytes) return 0;
  return secs;
}

void BM_TcpThroughputVsWireguardGo(benchmark::State& state) {
  std::string why;
  auto peer = WireguardGoPeer::Create(&why);
  if (!peer) {
    state.SkipWithError(("needs a wireguard-go peer: " + why).c_str());
    return;
  }
  KernelTcpServer server(peer->peer_ns(), WireguardGoPeer::kPeerTunnelIp, kPort, 0, 2, 1, false);
  if (!server.ok()) {
    state.SkipWithError("kernel server did not start");
    return;
  }
  const double mb = static_cast<double>(kBytes) / 1e6;
  double ours[2] = {}, base[2] = {}, ours_cpu = 0, base_cpu = 0;
  double base_rss = 0, ours_drops = 0, base_drops = 0;
  for (auto _ : state) {
    auto dp = interop::InNetns(peer->client_ns(), [&] {
      DataPlaneOptions opts;
      opts.private_key = peer->client_key();
      opts.addresses = {WireguardGoPeer::kOurTunnelIp};
      return DataPlane::Start(opts);
    });
    if (!dp.ok() ||
        (*dp)->AddPeer(peer->peer_public(), {std::string(WireguardGoPeer::kPeerTunnelIp) + "/32"},
                       peer->peer_endpoint())) {
      state.SkipWithError("data plane did not start");
      return;
    }
    // Direction 0 is upload and 1 is download, the order of names below.
    for (int dir = 0; dir < 2; ++dir) {
      // Both client threads count: the loop thread running the stack and this one doing the reads
      // and writes.
      double cpu0 = LoopCpu() + ThreadCpu();
      double drops0 = PeerRcvbufErrors(*peer);
      ours[dir] = TransferOurs(**dp, server, dir == 0);
      ours_cpu += LoopCpu() + ThreadCpu() - cpu0;
      ours_drops += PeerRcvbufErrors(*peer) - drops0;
    }
    (*dp)->Close();

    if (!peer->StartClientWireguardGo(&why)) {
      state.SkipWithError(("client wireguard-go: " + why).c_str());
      return;
    }
    pid_t wg = peer->client_wireguard_go_pid();
    for (int dir = 0; dir < 2; ++dir) {
      // Tunnel work is done in the wireguard-go process here, so its CPU time takes the place of
      // the loop thread's.
      double cpu0 = ProcessCpu(wg) + ThreadCpu();
      double drops0 = PeerRcvbufErrors(*peer);
      base[dir] = TransferKernel(peer->client_ns(), server, dir == 0);
      base_cpu += ProcessCpu(wg) + ThreadCpu() - cpu0;
      base_drops += PeerRcvbufErrors(*peer) - drops0;
    }
    // Must be read before the process is stopped, as its /proc entry goes away with it.
    base_rss = PeakRssMb(std::to_string(wg));
    peer->StopClientWireguardGo();
  }
  // Also keeps the divisions below from dividing by zero.
  if (ours[0] == 0 || ours[1] == 0 || base[0] == 0 || base[1] == 0) {
    state.SkipWithError("a transfer failed");
    return;
  }
  const char* names[2] = {"up", "down"};
  for (int dir = 0; dir < 2; ++dir) {
    // 64 MiB is 67.1 MB, so a transfer of 0.5 s gives about 134 MB/s.
    double o = mb / ours[dir], b = mb / base[dir];
    state.counters[std::string("ours_MBps_") + names[dir]] = o;
    state.counters[std::string("wggo_MBps_") + names[dir]] = b;
    state.counters[std::string("ratio_") + names[dir]] = o / b;
  }
  // The CPU sum covers both directions, hence twice the size: 0.4 s over 134.2 MB is about 3 ms
  // per MB.
  state.counters["ours_cpu_ms_per_MB"] = 1000 * ours_cpu / (2 * mb);
  state.counters["wggo_cpu_ms_per_MB"] = 1000 * base_cpu / (2 * mb);
  state.counters["ours_peak_rss_MB"] = PeakRssMb("self");
  state.counters["wggo_peak_rss_MB"] = base_rss;
  state.counters["ours_peer_drops"] = ours_drops;
  state.counters["wggo_peer_drops"] = base_drops;
}

// Fixed at one iteration: CPU and drops add up over iterations while the per-MB divisor assumes a
// single pass.
BENCHMARK(BM_TcpThroughputVsWireguardGo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kiv::mesh
