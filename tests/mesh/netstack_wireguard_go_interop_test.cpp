// Our node against an independent WireGuard implementation: Debian's
// wireguard-go in a network namespace, with a plain kernel TCP server on its
// tunnel address.
#include <gtest/gtest.h>

#include <future>

#include "interop_wireguard_go.h"
#include "mesh/netstack/data_plane.h"

namespace kiv::mesh {
namespace {

using interop::KernelTcpServer;
using interop::WireguardGoPeer;
using namespace std::chrono_literals;

// Upload and download run at the same time over one connection: a sender thread writes kUp bytes
// and half-closes, this thread reads until end of stream, and the server's own count is collected
// last. Both ends check the content as well as the length.
TEST(WireguardGoInteropTest, HandshakeAndMegabytesBothWaysThroughTunnel) {
  std::string why;
  auto peer = WireguardGoPeer::Create(&why);
  if (!peer) GTEST_SKIP() << "wireguard-go interop skipped: " << why;

  // The odd tails keep the totals from being multiples of the buffers: 4194321 bytes up in chunks
  // of 102407 make 40 full writes and a last one of 98041.
  constexpr uint64_t kUp = 4 * 1024 * 1024 + 17;
  constexpr uint64_t kDown = 3 * 1024 * 1024 + 3;
  KernelTcpServer server(peer->peer_ns(), WireguardGoPeer::kPeerTunnelIp, 8080, kDown, 2, 1);
  ASSERT_TRUE(server.ok());
  // ServeOne runs on its own thread because this one goes on to dial and read; its result is
  // fetched only after both directions are done.
  auto served = std::async(std::launch::async, [&] { return server.ServeOne(); });

  // Our node's UDP socket lives in the client namespace; everything else of
  // it is in this process.
  auto dp = interop::InNetns(peer->client_ns(), [&] {
    DataPlaneOptions opts;
    opts.private_key = peer->client_key();
    opts.addresses = {WireguardGoPeer::kOurTunnelIp};
    opts.udp_listen = "0.0.0.0:0";
    return DataPlane::Start(opts);
  });
  ASSERT_TRUE(dp.ok()) << dp.error().message();
  ASSERT_FALSE((*dp)->AddPeer(peer->peer_public(), {std::string(WireguardGoPeer::kPeerTunnelIp) + "/32"},
                              peer->peer_endpoint()));

  // Nothing has waited for a handshake yet, so the 20 s must cover that as well as the TCP
  // connect.
  auto conn = (*dp)->Dial(Scope::Background().WithTimeout(20s), "tcp",
                          std::string(WireguardGoPeer::kPeerTunnelIp) + ":8080");
  ASSERT_TRUE(conn.ok()) << conn.error().message() << "\nwireguard-go log:\n" << peer->log();

  // With writing and reading on one thread, a Write held up by a full window could wait on a peer
  // that is itself stuck sending.
  auto sender = std::async(std::launch::async, [&]() -> Error {
    std::vector<uint8_t> buf(100 * 1024 + 7);
    uint64_t off = 0;
    while (off < kUp) {
      size_t n = std::min<uint64_t>(buf.size(), kUp - off);
      // The pattern depends on the stream offset, so chunk borders don't matter to the checker.
      // Uploads use pattern 1 and downloads pattern 2, the same numbers the server was given.
      interop::FillPattern(buf.data(), n, off, 1);
      auto w = (*conn)->Write(buf.data(), n);
      if (!w.ok()) return w.error();
      off += n;
    }
    // Only the write side is closed, so the download can still finish.
    return (*conn)->CloseWrite();
  });
  uint64_t got = 0;
  bool match = true;
  std::vector<uint8_t> buf(64 * 1024);
  (*conn)->SetReadDeadline(Clock::now() + 60s);
  // The 60 s deadline is set once for the whole download, not renewed per read. Any error ends the
  // loop, but only Eof counts as a proper end.
  for (;;) {
    auto n = (*conn)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(Eof())) << n.error().message();
      break;
    }
    for (size_t k = 0; k < *n; ++k) match &= buf[k] == interop::PatternByte(got + k, 2);
    got += *n;
  }
  // An Error is true when it holds a failure, so false means every write and the half-close
  // succeeded.
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(got, kDown);
  EXPECT_TRUE(match) << "bytes from the kernel server differ";

  auto r = served.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->received, kUp);
  EXPECT_TRUE(r->received_ok) << "bytes at the kernel server differ";

  auto stats = (*dp)->GetPeerStats(peer->peer_public());
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->handshake_done);
  // The peer confirms the session from its side.
  EXPECT_NE(peer->PeerShow().find("latest handshake"), std::string::npos) << peer->PeerShow();
  (*conn)->Close();
  (*dp)->Close();
}

// TCP to a port nobody listens on behind wireguard-go: the kernel's reset
// comes back through the tunnel as "connection refused".
TEST(WireguardGoInteropTest, ClosedPortIsRefusedThroughTunnel) {
  std::string why;
  auto peer = WireguardGoPeer::Create(&why);
  if (!peer) GTEST_SKIP() << "wireguard-go interop skipped: " << why;
  auto dp = interop::InNetns(peer->client_ns(), [&] {
    DataPlaneOptions opts;
    opts.private_key = peer->client_key();
    opts.addresses = {WireguardGoPeer::kOurTunnelIp};
    return DataPlane::Start(opts);
  });
  ASSERT_TRUE(dp.ok()) << dp.error().message();
  ASSERT_FALSE((*dp)->AddPeer(peer->peer_public(), {std::string(WireguardGoPeer::kPeerTunnelIp) + "/32"},
                              peer->peer_endpoint()));
  auto conn = (*dp)->Dial(Scope::Background().WithTimeout(20s), "tcp",
                          std::string(WireguardGoPeer::kPeerTunnelIp) + ":9");
  // The refusal has to arrive as its own error; running into the 20 s timeout would also fail the
  // dial, but not pass the next check.
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(std::errc::connection_refused)) << conn.error().message();
}

}  // namespace
}  // namespace kiv::mesh
