// Bulk WireGuard-sized datagrams from one node to another through the lab
// DERP relay over loopback TLS, next to the same bytes over a plain loopback
// TCP connection: the ratio is the relay's cost (TLS both ways, framing, a
// relay hop and the per-region threads).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "derp/derp_server.h"
#include "lab_ca.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/tls/tls_conn.h"

namespace {

namespace derp = kiv::mesh::derp;
using namespace std::chrono_literals;

// Sends the same load over three loopback paths, the relay, plain TCP and TLS, so that their costs
// can be told apart. Each benchmark sends batches from its own thread while another thread counts
// arrivals in a Counter. The sender waits on that count to keep a small window in flight, and
// again at the end of each batch so the time covers delivery. The relay and TLS cases share one
// lazily built world for its certificate and CA file.
constexpr size_t kDatagram = 1420;  // a full WireGuard transport packet at MTU 1280 + overhead
constexpr int kBatch = 512;
// Datagrams in flight; under the relay's 32-packet queue so none are dropped.
constexpr uint64_t kWindow = 16;

// A running total of arrivals, shared by a receiving thread and the sender that waits on it. It is
// never reset, so a user that shares one across runs must measure from a starting value.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;  // guarded by mu
  void Add(uint64_t n) {
    std::lock_guard lock(mu);
    count += n;
    cv.notify_all();
  }
  // Returns false if the count has not reached n within 10 seconds, which is how lost datagrams
  // show up instead of a hang.
  bool WaitAtLeast(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

// The relay with two clients connected to it, a sending and b counting. Each setup failure returns
// early and leaves ok false, so callers must check it first; the destructor copes with the parts
// that were not built.
struct RelayWorld {
  kivlab::CertAndKey cert;
  std::string ca_path;
  std::unique_ptr<kivlab::DerpServer> server;
  derp::PrivateKey ka = derp::PrivateKey::Generate(), kb = derp::PrivateKey::Generate();
  // Declared before the transports so it outlives them, as b's callback adds to it.
  Counter received;
  std::unique_ptr<derp::DerpTransport> a, b;
  bool ok = false;

  RelayWorld() {
    auto ca = kivlab::LabCa::Create();
    auto issued = ca->IssueLocalhostCert();
    if (!issued) return;
    cert = *issued;
    ca_path = "/tmp/kiv-derp-bench-ca-" + std::to_string(::getpid()) + ".pem";
    // A true result here means the write failed.
    if (ca->WriteCertFile(ca_path)) return;
    kivlab::DerpServerConfig cfg;
    cfg.cert_pem = cert.cert_pem;
    cfg.key_pem = cert.key_pem;
    auto s = kivlab::DerpServer::Start(cfg);
    if (!s) return;
    server = std::move(*s);
    derp::DerpMap map;
    map.regions[900] = server->Region(900);
    auto make = [&](const derp::PrivateKey& k, bool count) {
      derp::TransportConfig tc;
      tc.private_key = k;
      tc.ca_file = ca_path;
      // Only the receiver counts. The callback keeps a pointer to this object, so the object must
      // not move.
      if (count) tc.on_datagram = [this](const derp::Key&, int, std::vector<uint8_t>) { received.Add(1); };
      auto t = std::make_unique<derp::DerpTransport>(tc);
      t->SetDerpMap(map);
      t->SetHomeRegion(900);
      return t;
    };
    a = make(ka, false);
    b = make(kb, true);
    // Both ends must be connected before the first send, so that connection set-up stays out of
    // the timing.
    ok = a->WaitConnected(900, 10000ms) && b->WaitConnected(900, 10000ms);
  }
  ~RelayWorld() {
    if (a) a->Close();
    if (b) b->Close();
    if (server) server->Close();
    ::unlink(ca_path.c_str());
  }
};

RelayWorld& World() {
  // Built on first use and kept until the process exits, so later runs reuse the connections.
  static RelayWorld world;
  return world;
}

void BM_DerpRelayDatagrams(benchmark::State& state) {
  RelayWorld& world = World();
  if (!world.ok) {
    state.SkipWithError("relay world did not start");
    return;
  }
  std::vector<uint8_t> datagram(kDatagram, 0x5a);
  datagram[0] = 4;  // a WireGuard transport message, not disco
  uint64_t sent = 0;
  uint64_t base;
  {
    // The library may call this function several times with growing iteration counts while the
    // shared counter keeps its total, so arrivals are measured from here.
    std::lock_guard lock(world.received.mu);
    base = world.received.count;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // With 20 sent, the next send waits for 4 arrivals. Testing sent first keeps the unsigned
      // subtraction from wrapping while fewer than 16 have gone out.
      if (sent >= kWindow && !world.received.WaitAtLeast(base + sent - kWindow)) {
        state.SkipWithError("datagrams lost");
        return;
      }
      (void)world.a->Send(900, world.kb.Public(), datagram);
      ++sent;
    }
    if (!world.received.WaitAtLeast(base + sent)) {
      state.SkipWithError("datagrams lost");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kDatagram);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
// Much of the work happens on other threads, so the rate has to come from wall time, not this
// thread's CPU time.
BENCHMARK(BM_DerpRelayDatagrams)->UseRealTime();

// A connected loopback TCP pair: {client, server}.
bool TcpPair(int fds[2]) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which getsockname then reads back for
  // connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, 1) != 0) return false;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the connection before accept is called, so one thread can do both
  // ends.
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  // Turns off Nagle's algorithm, which could hold back a small final segment until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fds[1] = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  return fds[1] >= 0;
}

// The same datagrams, framed the same way, over one loopback TCP connection.
void BM_PlainTcpLoopback(benchmark::State& state) {
  int fds[2];
  if (!TcpPair(fds)) {
    state.SkipWithError("loopback TCP failed");
    return;
  }
  Counter received;
  // 37 bytes of framing plus 1420 of payload, 1457 in all.
  const size_t frame_len = 5 + 32 + kDatagram;
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    size_t partial = 0;
    for (;;) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) return;
      // TCP keeps no frame boundaries, so bytes are added up across reads. At 5000 bytes, three
      // frames are counted and 629 bytes carry over.
      partial += static_cast<size_t>(n);
      if (partial >= frame_len) {
        received.Add(partial / frame_len);
        partial %= frame_len;
      }
    }
  });
  std::vector<uint8_t> frame(frame_len, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (sent >= kWindow) received.WaitAtLeast(sent - kWindow);
      size_t off = 0;
      while (off < frame.size()) {
        // A write may take only part of the frame, so the rest is sent from the offset reached.
        ssize_t n = ::write(fds[0], frame.data() + off, frame.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ++sent;
    }
    received.WaitAtLeast(sent);
  }
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown above ends the reader's blocking read; joining before it would wait forever. The
  // descriptors are closed only once the reader has stopped using them.
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  // Counts payload without the framing bytes, as the relay benchmark does.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kDatagram);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_PlainTcpLoopback)->UseRealTime();

// The same again over one TLS connection with the relay's certificate: what
// TLS alone costs, without the relay hop and its threads.
void BM_TlsLoopback(benchmark::State& state) {
  RelayWorld& world = World();
  int fds[2];
  if (!world.ok || !TcpPair(fds)) {
    state.SkipWithError("loopback TLS setup failed");
    return;
  }
  auto ctx = kiv::mesh::tls::ServerContext::Create({world.cert.cert_pem, world.cert.key_pem});
  std::unique_ptr<kiv::mesh::tls::TlsConn> server;
  // The two handshake sides wait for each other's messages, so the server side needs its own
  // thread.
  std::thread accept([&] {
    auto s = kiv::mesh::tls::TlsConn::Server(kiv::Scope::Background().WithTimeout(5s), fds[1], **ctx);
    if (s) server = std::move(*s);
  });
  kiv::mesh::tls::ClientOptions o;
  o.server_name = "localhost";
  o.ca_file = world.ca_path;
  auto client = kiv::mesh::tls::TlsConn::Client(kiv::Scope::Background().WithTimeout(5s), fds[0], o);
  // The join must come before server is read, since the accepting thread writes it.
  accept.join();
  if (!client || !server) {
    state.SkipWithError("TLS handshake failed");
    return;
  }
  Counter received;
  const size_t frame_len = 5 + 32 + kDatagram;
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    size_t partial = 0;
    for (;;) {
      auto n = server->Read(buf.data(), buf.size());
      if (!n) return;
      partial += *n;
      if (partial >= frame_len) {
        received.Add(partial / frame_len);
        partial %= frame_len;
      }
    }
  });
  std::vector<uint8_t> frame(frame_len, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (sent >= kWindow) received.WaitAtLeast(sent - kWindow);
      (void)(*client)->Write(frame.data(), frame.size());
      ++sent;
    }
    received.WaitAtLeast(sent);
  }
  (*client)->Close();
  server->Close();
  // The reader leaves its loop only when Read fails, so both ends are closed before the join.
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kDatagram);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_TlsLoopback)->UseRealTime();

}  // namespace
