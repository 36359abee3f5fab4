// Bulk TCP throughput between two in-process mesh nodes joined to
// `kiv-lab up`: node A dials a listener on node B's tailnet address, so every
// byte goes A's netstack -> WireGuard -> DERP (TLS, loopback) -> relay ->
// DERP -> WireGuard -> B's netstack. Next to it, the same bytes over a plain
// loopback TCP connection, in the same run. A second pass runs the same
// transfers against the lab's control and DERP servers inside this process,
// so that the relay's own counters (packets forwarded and dropped on its
// per-client queue) can be read.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/tcp.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"
#include "support/mesh_join.h"

namespace {

using namespace std::chrono_literals;
using kivbench::Clock;
using kivbench::MsSince;

constexpr size_t kChunk = 64 * 1024;

// Writes total bytes into w while a reader drains r; MB/s of the whole transfer, or -1.
double Transfer(kiv::Conn& w, kiv::Conn& r, size_t total, size_t* stalls_out = nullptr, double* stalled_out = nullptr) {
  size_t got = 0;
  bool read_ok = true;
  // Pauses of 5 ms or more between reads: the transfer's time spent waiting
  // for retransmission timeouts rather than moving data (at these rates a
  // healthy flow delivers every few hundred microseconds).
  size_t stalls = 0;
  double stalled_ms = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    r.SetReadDeadline(Clock::now() + 90s);
    auto last = Clock::now();
    while (got < total) {
      auto n = r.Read(buf.data(), buf.size());
      {
        auto now = Clock::now();
        if (now - last >= 5ms) {
          ++stalls;
          stalled_ms += MsSince(last, now);
        }
        last = now;
      }
      if (!n.ok()) {
        read_ok = false;
        std::fprintf(stderr, "read after %zu bytes: %s\n", got, n.error().message().c_str());
        return;
      }
      got += *n;
    }
  });
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
  const auto t0 = Clock::now();
  w.SetWriteDeadline(Clock::now() + 90s);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(kChunk, total - sent);
    auto wr = w.Write(chunk.data(), n);
    if (!wr.ok()) {
      std::fprintf(stderr, "write after %zu bytes: %s\n", sent, wr.error().message().c_str());
      (void)r.Close();
      break;
    }
    sent += n;
  }
  reader.join();
  const double ms = MsSince(t0, Clock::now());
  if (stalls_out) *stalls_out += stalls;
  if (stalled_out) *stalled_out += stalled_ms / ms;
  if (!read_ok || got < total) return -1;
  return static_cast<double>(total) / 1e6 / (ms / 1000.0);
}

// Where nodes join: a login server, its key and the CA that signs its relay.
using Tailnet = kiv::test::TailnetLogin;

// The lab's DERP relay and control server inside this process.
struct LocalLab {
  std::unique_ptr<kivlab::DerpServer> derp;
  std::unique_ptr<kivlab::ControlServer> control;
  Tailnet net;

  bool Start(const std::string& dir) {
    auto ca = kivlab::LabCa::Create();
    if (!ca.ok()) return false;
    net.ca_file = dir + "/ca.pem";
    if (ca->WriteCertFile(net.ca_file)) return false;
    auto cert = ca->IssueLocalhostCert();
    if (!cert.ok()) return false;
    kivlab::DerpServerConfig dc;
    dc.cert_pem = cert->cert_pem;
    dc.key_pem = cert->key_pem;
    auto d = kivlab::DerpServer::Start(std::move(dc));
    if (!d.ok()) return false;
    derp = std::move(*d);
    kivlab::ControlServerConfig cc;
    cc.derp_map = kivlab::LabDerpMap("127.0.0.1", derp->Port(), -1, 900);
    auto c = kivlab::ControlServer::Start(std::move(cc));
    if (!c.ok()) return false;
    control = std::move(*c);
    net.login_server = control->URL();
    kivlab::PreAuthKeyOptions ko;
    ko.reusable = true;
    net.auth_key = control->CreatePreAuthKey(ko);
    return true;
  }
  ~LocalLab() {
    if (control) control->Stop();
    if (derp) derp->Close();
  }
};

// Round trips of one byte each way (an echo on the accepting side); ms each.
std::vector<double> PingPong(kiv::Conn& c, kiv::Conn& s, int n) {
  std::vector<double> out;
  std::thread echo([&] {
    uint8_t b;
    for (int i = 0; i < n; ++i) {
      if (kiv::ReadFull(s, &b, 1) || !s.Write(&b, 1).ok()) return;
    }
  });
  for (int i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    const auto t0 = Clock::now();
    if (!c.Write(&b, 1).ok() || kiv::ReadFull(c, &b, 1)) break;
    out.push_back(MsSince(t0, Clock::now()));
  }
  echo.join();
  return out;
}

struct Results {
  std::vector<double> tcp_mbs, mesh_mbs, mesh_dial_ms, tcp_rtt_ms, mesh_rtt_ms, mesh_loaded_rtt_ms;
  size_t mesh_stalls = 0;
  double mesh_stalled_fraction = 0;  // summed over rounds
};

// rounds transfers of total bytes each way: plain TCP, then A -> B over the tailnet.
bool Measure(const Tailnet& net, const std::string& dir, size_t total, int rounds, Results* res) {
  std::string ip_a, ip_b;
  auto a = kiv::test::JoinTailnet(net, "bench-relay-a", dir + "/a", 30s, &ip_a);
  auto b = kiv::test::JoinTailnet(net, "bench-relay-b", dir + "/b", 30s, &ip_b);
  if (!a || !b) return false;
  auto mesh_listener = b->Listen(9000);
  if (!mesh_listener.ok()) {
    std::fprintf(stderr, "listen: %s\n", mesh_listener.error().message().c_str());
    return false;
  }
  auto tcp_listener = kiv::TcpListener::Listen("127.0.0.1:0");
  if (!tcp_listener.ok()) return false;
  kiv::TcpDialer tcp;
  for (int round = 0; round < rounds; ++round) {
    {
      auto c = tcp.DialContext(kiv::Scope::Background().WithTimeout(5s), "tcp", (*tcp_listener)->Addr());
      auto s = (*tcp_listener)->Accept(kiv::Scope::Background().WithTimeout(5s));
      if (c.ok() && s.ok()) {
        if (round == 0) res->tcp_rtt_ms = PingPong(**c, **s, 200);
        double r = Transfer(**c, **s, total);
        if (r > 0) res->tcp_mbs.push_back(r);
      }
    }
    {
      const auto t0 = Clock::now();
      auto c = a->Dial(kiv::Scope::Background().WithTimeout(15s), "tcp", ip_b + ":9000");
      if (!c.ok()) {
        std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
        continue;
      }
      res->mesh_dial_ms.push_back(MsSince(t0, Clock::now()));
      auto s = (*mesh_listener)->Accept(kiv::Scope::Background().WithTimeout(15s));
      if (!s.ok()) continue;
      if (round == 0) res->mesh_rtt_ms = PingPong(**c, **s, 200);
      // The last round also times round trips on a second connection while
      // the bulk transfer runs: the delay the relay path's queues add.
      std::unique_ptr<kiv::Conn> pc, ps;
      std::thread pinger;
      if (round == rounds - 1) {
        auto c2 = a->Dial(kiv::Scope::Background().WithTimeout(15s), "tcp", ip_b + ":9000");
        auto s2 = c2.ok() ? (*mesh_listener)->Accept(kiv::Scope::Background().WithTimeout(15s))
                          : kiv::Result<std::unique_ptr<kiv::Conn>>(c2.error());
        if (c2.ok() && s2.ok()) {
          pc = std::move(*c2);
          ps = std::move(*s2);
          pinger = std::thread([&] {
            std::this_thread::sleep_for(100ms);  // let the bulk flow fill the path
            res->mesh_loaded_rtt_ms = PingPong(*pc, *ps, 50);
          });
        }
      }
      double r = Transfer(**c, **s, total, &res->mesh_stalls, &res->mesh_stalled_fraction);
      if (pinger.joinable()) pinger.join();
      if (r > 0) res->mesh_mbs.push_back(r);
      (void)(*c)->Close();
      (void)(*s)->Close();
    }
  }
  // Parallel flows over the same tunnel: if the sum beats one flow by far,
  // one TCP connection's window or congestion control is what limits it, not
  // the relay path.
  if (const char* f = std::getenv("KIV_BENCH_FLOWS"); f && std::atoi(f) > 1) {
    const int flows = std::atoi(f);
    std::vector<std::unique_ptr<kiv::Conn>> cs, ss;
    for (int i = 0; i < flows; ++i) {
      auto c = a->Dial(kiv::Scope::Background().WithTimeout(15s), "tcp", ip_b + ":9000");
      auto s = (*mesh_listener)->Accept(kiv::Scope::Background().WithTimeout(15s));
      if (!c.ok() || !s.ok()) return false;
      cs.push_back(std::move(*c));
      ss.push_back(std::move(*s));
    }
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < flows; ++i) ts.emplace_back([&, i] { Transfer(*cs[i], *ss[i], total / flows); });
    for (auto& t : ts) t.join();
    std::printf("  %d parallel flows: %.1f MB/s together\n", flows,
                static_cast<double>(total) / 1e6 / (MsSince(t0, Clock::now()) / 1000.0));
  }
  (void)(*mesh_listener)->Close();
  (void)a->Close();
  (void)b->Close();
  return true;
}

void Report(const char* what, const Results& r) {
  auto t = kivbench::Summarize(r.tcp_mbs);
  auto m = kivbench::Summarize(r.mesh_mbs);
  std::printf("%s\n", what);
  kivbench::PrintHeader();
  kivbench::PrintRow("baseline: plain loopback TCP (MB/s)", t, "");
  kivbench::PrintRow("tailnet via DERP, node A -> node B (MB/s)", m, "");
  kivbench::PrintRow("tailnet Dial A -> B:9000 (ms)", kivbench::Summarize(r.mesh_dial_ms));
  kivbench::PrintRow("baseline: loopback TCP 1-byte round trip (ms)", kivbench::Summarize(r.tcp_rtt_ms));
  kivbench::PrintRow("tailnet 1-byte round trip, idle (ms)", kivbench::Summarize(r.mesh_rtt_ms));
  kivbench::PrintRow("tailnet round trip during the bulk transfer (ms)", kivbench::Summarize(r.mesh_loaded_rtt_ms));
  if (m.n) {
    std::printf("  tailnet reads paused >= 5 ms: %zu times, %.0f%% of the transfer time\n", r.mesh_stalls,
                100.0 * r.mesh_stalled_fraction / static_cast<double>(r.mesh_mbs.size()));
  }
  if (t.n && m.n) {
    std::printf("  tailnet / loopback TCP throughput: %.4f (1/%.0f)\n", m.median / t.median, t.median / m.median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 32;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t total = mib << 20;
  std::printf("%zu MiB per transfer, %d rounds\n\n", mib, rounds);
  {
    kivbench::Lab lab({.cameras = 1});
    if (!lab.ok()) {
      std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
      return 1;
    }
    kivbench::TempDir dir;
    Results r;
    if (!Measure({lab.LoginServer(), lab.AuthKey(), lab.CaFile()}, dir.path(), total, rounds, &r)) return 1;
    Report("Against kiv-lab up (relay in its own process)", r);
  }
  {
    kivbench::TempDir dir;
    LocalLab local;
    if (!local.Start(dir.path())) {
      std::fprintf(stderr, "in-process lab did not start\n");
      return 1;
    }
    Results r;
    if (!Measure(local.net, dir.path(), total, rounds, &r)) return 1;
    std::printf("\n");
    Report("Against the lab relay and control server in this process", r);
    auto st = local.derp->Stats();
    const double loss = st.packets_forwarded ? static_cast<double>(st.packets_dropped) /
                                                   static_cast<double>(st.packets_forwarded + st.packets_dropped)
                                             : 0.0;
    std::printf("  relay: %llu packets forwarded, %llu dropped on its per-client queue (%.2f%%)\n",
                static_cast<unsigned long long>(st.packets_forwarded), static_cast<unsigned long long>(st.packets_dropped),
                100.0 * loss);
    // Loss-bound TCP (Mathis et al.): rate ~ MSS / RTT * 1.22 / sqrt(p).
    constexpr double kMss = 1240;  // MTU 1280 less IPv4 and TCP headers
    for (auto [name, rtts] : {std::pair{"idle", &r.mesh_rtt_ms}, std::pair{"loaded", &r.mesh_loaded_rtt_ms}}) {
      auto rtt = kivbench::Summarize(*rtts);
      if (loss <= 0 || rtt.median <= 0) continue;
      std::printf("  loss-bound TCP estimate from %s RTT and relay loss: %.1f MB/s (measured %.1f)\n", name,
                  kMss / (rtt.median / 1000.0) * 1.22 / std::sqrt(loss) / 1e6, kivbench::Summarize(r.mesh_mbs).median);
    }
  }
  return 0;
}
