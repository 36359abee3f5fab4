// Drives two WireGuard devices with a script of datagrams, IP packets and clock
// steps. Keys are fixed so that seed datagrams (handshake messages carry a
// valid mac1 for the fixed responder key) stay meaningful across runs.
//
// Input: records of [op][len lo][len hi][len bytes]:
//   op % 4 == 0: datagram to b from "a";  1: datagram to a from "b";
//   op % 4 == 2: IP packet for a to send; 3: advance the clock by data[0] * 100 ms and tick.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mesh/crypto/x25519.h"
#include "mesh/wireguard/device.h"

namespace {

using namespace kiv::mesh;
using wireguard::Clock;

struct Net : wireguard::Transport {
  struct Item {
    std::string to;
    std::vector<uint8_t> data;
  };
  std::string self;
  std::deque<Item>* queue = nullptr;
  void Send(const crypto::PublicKey&, const std::string& endpoint, std::span<const uint8_t> d) override {
    if (queue->size() < 64) queue->push_back({endpoint, {d.begin(), d.end()}});
  }
};

crypto::PrivateKey FixedKey(uint8_t seed) {
  crypto::PrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
  crypto::X25519::Clamp(k.mutable_span());
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::deque<Net::Item> queue;
  Net net_a, net_b;
  net_a.self = "a";
  net_b.self = "b";
  net_a.queue = net_b.queue = &queue;
  wireguard::Device a(FixedKey(1), net_a, [&] { return now; });
  wireguard::Device b(FixedKey(101), net_b, [&] { return now; });
  a.AddPeer(b.public_key(),
            {*wireguard::IpPrefix::Parse("100.64.0.2/32"), *wireguard::IpPrefix::Parse("fd7a:115c:a1e0::2/128")}, "b");
  b.AddPeer(a.public_key(),
            {*wireguard::IpPrefix::Parse("100.64.0.1/32"), *wireguard::IpPrefix::Parse("fd7a:115c:a1e0::1/128")}, "a");
  size_t delivered = 0;
  auto sink = [&](std::span<const uint8_t> p) { delivered += p.size(); };
  a.on_packet = sink;
  b.on_packet = sink;
  auto pump = [&] {
    for (int budget = 0; budget < 256 && !queue.empty(); ++budget) {
      auto item = std::move(queue.front());
      queue.pop_front();
      if (item.to == "b") b.HandleDatagram(item.data, "a");
      if (item.to == "a") a.HandleDatagram(item.data, "b");
    }
    queue.clear();
  };

  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t len = size_t{data[at + 1]} | size_t{data[at + 2]} << 8;
    at += 3;
    if (len > size - at) len = size - at;
    std::span<const uint8_t> body(data + at, len);
    at += len;
    switch (op % 4) {
      case 0:
        b.HandleDatagram(body, "a");
        break;
      case 1:
        a.HandleDatagram(body, "b");
        break;
      case 2:
        a.SendPacket(body);
        break;
      case 3:
        now += std::chrono::milliseconds(100) * (body.empty() ? 1 : body[0]);
        a.Tick();
        b.Tick();
        break;
    }
    pump();
  }
  return 0;
}
