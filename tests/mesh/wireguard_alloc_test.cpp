// The transport data path must not allocate per packet: counts every global
// operator new while packets flow through an established session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "wireguard_fixture.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// GCC pairs the inlined replacement delete with the library's operator new
// and warns; both sides here are malloc/free, so the pair is matched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kiv::mesh::wireguard {
namespace {

using testing::Ipv4Packet;

// Hands each datagram straight to the other device, allocating nothing itself.
struct DirectWire : Transport {
  Device* to = nullptr;
  std::string from;
  void Send(const PublicKey&, const std::string&, std::span<const uint8_t> d) override { to->HandleDatagram(d, from); }
};

TEST(WireGuardAllocationTest, EstablishedSessionMovesPacketsWithoutAllocating) {
  testing::FakeClock clock;
  DirectWire wire_a, wire_b;
  wire_a.from = "a";
  wire_b.from = "b";
  Device a(crypto::X25519::GeneratePrivate(), wire_a, [&] { return clock.now; });
  Device b(crypto::X25519::GeneratePrivate(), wire_b, [&] { return clock.now; });
  wire_a.to = &b;
  wire_b.to = &a;
  a.AddPeer(b.public_key(), {*IpPrefix::Parse("100.64.0.2/32")}, "b");
  b.AddPeer(a.public_key(), {*IpPrefix::Parse("100.64.0.1/32")}, "a");
  size_t delivered_a = 0, delivered_b = 0;
  a.on_packet = [&](std::span<const uint8_t>) { ++delivered_a; };
  b.on_packet = [&](std::span<const uint8_t>) { ++delivered_b; };
  const auto to_b = Ipv4Packet(testing::kAddrA, testing::kAddrB, 1260);
  const auto to_a = Ipv4Packet(testing::kAddrB, testing::kAddrA, 1260);
  a.SendPacket(to_b);  // handshake and first packet
  b.SendPacket(to_a);
  ASSERT_EQ(delivered_b, 1u);
  ASSERT_EQ(delivered_a, 1u);

  counting = true;
  for (int i = 0; i < 100; ++i) {
    a.SendPacket(to_b);
    b.SendPacket(to_a);
  }
  counting = false;
  EXPECT_EQ(delivered_b, 101u);
  EXPECT_EQ(delivered_a, 101u);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace kiv::mesh::wireguard
