// Seal/open of tunnel-MTU packets against a plain copy of the same bytes, so
// the ratio says what encryption costs on this machine, plus the whole
// device data path (header, padding, seal, transport; open, replay check,
// routing check, delivery).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "mesh/crypto/aead.h"
#include "mesh/crypto/x25519.h"
#include "mesh/wireguard/device.h"

namespace {

using namespace kiv::mesh;
// Measures packet encryption at three levels, each on 1280-byte packets so the rates compare
// directly: a bare memcpy as the floor, the AEAD alone through two implementations, and two
// WireGuard devices joined in memory. The device case passes datagrams by direct call, so no
// socket cost enters its figure. Rates count packet bytes only, leaving out tags and headers.
constexpr size_t kPacket = 1280;

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kPacket, 0x5a), dst(kPacket);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPacket);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_Memcpy);

void BM_AeadSealInPlace(benchmark::State& state) {
  crypto::SecretKey key;
  crypto::RandomBytes(key.mutable_span());
  std::vector<uint8_t> buf(kPacket + crypto::Aead::kTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    // Input and output share the buffer, whose extra kTagSize bytes take the tag. Each round
    // encrypts the last round's ciphertext, and the rising counter keeps a nonce from repeating
    // under the key.
    crypto::Aead::Seal(key, crypto::Aead::CounterNonce(counter++), std::span(buf).first(kPacket), {}, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_AeadSealInPlace);

void BM_AeadOpen(benchmark::State& state) {
  crypto::SecretKey key;
  crypto::RandomBytes(key.mutable_span());
  std::vector<uint8_t> plain(kPacket, 0x5a), sealed(kPacket + crypto::Aead::kTagSize), out(kPacket);
  // The same sealed packet is opened every round, so key and nonce must stay those it was sealed
  // with.
  const auto nonce = crypto::Aead::CounterNonce(7);
  crypto::Aead::Seal(key, nonce, plain, {}, sealed);
  for (auto _ : state) {
    bool ok = crypto::Aead::Open(key, nonce, sealed, {}, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_AeadOpen);

// The same cipher through libsodium, the alternative Aead was measured against.
void BM_SodiumSealInPlace(benchmark::State& state) {
  crypto::SecretKey key;
  crypto::RandomBytes(key.mutable_span());
  std::vector<uint8_t> buf(kPacket + crypto::Aead::kTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = crypto::Aead::CounterNonce(counter++);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), &len, buf.data(), kPacket, nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_SodiumSealInPlace);

// Hands every datagram straight to the other device.
struct Wire : wireguard::Transport {
  // Stays null until both devices exist, because each device needs its wire at construction.
  // Datagrams sent before then are dropped.
  wireguard::Device* to = nullptr;
  // The sender's address as the receiving device sees it, matching the endpoint given to AddPeer.
  std::string from;
  void Send(const crypto::PublicKey&, const std::string&, std::span<const uint8_t> d) override {
    if (to) to->HandleDatagram(d, from);
  }
};

void BM_DeviceSendReceive(benchmark::State& state) {
  Wire wire_a, wire_b;
  wire_a.from = "a";
  wire_b.from = "b";
  wireguard::Device a(crypto::X25519::GeneratePrivate(), wire_a), b(crypto::X25519::GeneratePrivate(), wire_b);
  wire_a.to = &b;
  wire_b.to = &a;
  a.AddPeer(b.public_key(), {*wireguard::IpPrefix::Parse("100.64.0.2/32")}, "b");
  b.AddPeer(a.public_key(), {*wireguard::IpPrefix::Parse("100.64.0.1/32")}, "a");
  size_t delivered = 0;
  b.on_packet = [&](std::span<const uint8_t> p) { delivered += p.size(); };
  std::vector<uint8_t> packet(kPacket, 0);
  packet[0] = 0x45;
  // The IPv4 total length is big-endian: 1280 is 0x0500, so the bytes are 5 and 0.
  packet[2] = kPacket >> 8;
  packet[3] = kPacket & 0xff;
  const uint8_t src[4] = {100, 64, 0, 1}, dst[4] = {100, 64, 0, 2};
  // Source and destination sit at offsets 12 and 16 of the IPv4 header, and must fall within the
  // prefixes registered for the two peers.
  std::memcpy(&packet[12], src, 4);
  std::memcpy(&packet[16], dst, 4);
  // Sent before the loop so that the handshake is not timed.
  a.SendPacket(packet);  // handshake
  for (auto _ : state) a.SendPacket(packet);
  // The extra one is the handshake packet: 10 iterations must deliver 11 * 1280 = 14080 bytes.
  if (delivered != (state.iterations() + 1) * kPacket) state.SkipWithError("packets were lost");
  state.SetBytesProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_DeviceSendReceive);

}  // namespace
