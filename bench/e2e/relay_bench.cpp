// Bulk TCP throughput between two in-process mesh nodes joined to
// `kiv-lab up`: node A dials a listener on node B's tailnet address, so every
// byte goes A's netstack -> WireGuard -> DERP (TLS, loopback) -> relay ->
// DERP -> WireGuard -> B's netstack. Next to it, the same bytes over a plain
// loopback TCP connection, in the same run. A second pass runs the same
// transfers against the lab's control and DERP servers inside this process,
// so that the relay's own counters (packets forwarded and dropped on its
// per-client queue) can be read.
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

namespace {

using namespace std::chrono_literals;
using kivbench::Clock;
using kivbench::MsSince;

constexpr size_t kChunk = 64 * 1024;

// Writes total bytes into w while a reader drains r; MB/s of the whole transfer, or -1.
double Transfer(kiv::Conn& w, kiv::Conn& r, size_t total) {
  size_t got = 0;
  bool read_ok = true;
  // KIV_BENCH_TRACE=1 prints every pause of 50 ms or more between reads: the
  // shape of a stall tells retransmission timeouts from a slow pipe.
  const bool trace = std::getenv("KIV_BENCH_TRACE") != nullptr;
  std::thread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    r.SetReadDeadline(Clock::now() + 90s);
    auto last = Clock::now();
    const auto start = last;
    while (got < total) {
      auto n = r.Read(buf.data(), buf.size());
      if (trace) {
        auto now = Clock::now();
        if (now - last >= 50ms) {
          std::fprintf(stderr, "  stall %.0f ms at %.0f ms, %zu bytes in\n", MsSince(last, now), MsSince(start, now), got);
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
  if (!read_ok || got < total) return -1;
  return static_cast<double>(total) / 1e6 / (ms / 1000.0);
}

// Where nodes join: a login server, its key and the CA that signs its relay.
struct Tailnet {
  std::string login_server, auth_key, ca_file;
};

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

std::unique_ptr<kiv::mesh::MeshNode> Join(const Tailnet& net, const std::string& name, const std::string& dir,
                                          std::string* ipv4) {
  kiv::mesh::MeshNodeOptions mo;
  mo.node.hostname = name;
  mo.node.control_url = net.login_server;
  mo.node.auth_key = net.auth_key;
  mo.node.state_dir = dir;
  mo.node.ephemeral = true;
  mo.ca_file = net.ca_file;
  auto node = std::make_unique<kiv::mesh::MeshNode>(std::move(mo));
  auto st = node->Up(kiv::Scope::Background().WithTimeout(30s));
  if (!st.ok()) {
    std::fprintf(stderr, "%s Up: %s\n", name.c_str(), st.error().message().c_str());
    return nullptr;
  }
  for (const auto& a : st->addresses) {
    if (a.find(':') == std::string::npos) *ipv4 = a;
  }
  return node;
}

struct Results {
  std::vector<double> tcp_mbs, mesh_mbs, mesh_dial_ms;
};

// rounds transfers of total bytes each way: plain TCP, then A -> B over the tailnet.
bool Measure(const Tailnet& net, const std::string& dir, size_t total, int rounds, Results* res) {
  std::string ip_a, ip_b;
  auto a = Join(net, "bench-relay-a", dir + "/a", &ip_a);
  auto b = Join(net, "bench-relay-b", dir + "/b", &ip_b);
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
      double r = Transfer(**c, **s, total);
      if (r > 0) res->mesh_mbs.push_back(r);
      (void)(*c)->Close();
      (void)(*s)->Close();
    }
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
    std::printf("  relay: %llu packets forwarded, %llu dropped (%.2f%%)\n",
                static_cast<unsigned long long>(st.packets_forwarded), static_cast<unsigned long long>(st.packets_dropped),
                st.packets_forwarded ? 100.0 * static_cast<double>(st.packets_dropped) /
                                           static_cast<double>(st.packets_forwarded + st.packets_dropped)
                                     : 0.0);
  }
  return 0;
}
