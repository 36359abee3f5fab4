// Two WireGuard devices in one process, joined by an in-memory network with a
// fake clock, so handshakes, timers and losses can be driven step by step.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mesh/crypto/x25519.h"
#include "mesh/wireguard/device.h"

namespace kiv::mesh::wireguard::testing {

using Bytes = std::vector<uint8_t>;

struct FakeClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  void Advance(Clock::duration d) { now += d; }
};

struct Datagram {
  std::string from;
  std::string to;
  Bytes data;
  uint32_t type() const { return data.empty() ? 0 : data[0]; }
};

class TestNetwork {
 public:
  class Port : public Transport {
   public:
    Port(TestNetwork& net, std::string name) : net_(net), name_(std::move(name)) {}
    void Send(const PublicKey&, const std::string& endpoint, std::span<const uint8_t> datagram) override {
      net_.queue.push_back({name_, endpoint, Bytes(datagram.begin(), datagram.end())});
    }

   private:
    TestNetwork& net_;
    std::string name_;
  };

  // Delivers queued datagrams (and whatever they cause) until none is left.
  void Pump() {
    while (!queue.empty()) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      log.push_back(d);
      if (drop && drop(d)) continue;
      auto it = devices.find(d.to);
      if (it != devices.end()) it->second->HandleDatagram(d.data, d.from);
    }
  }
  // What was sent by `from` since the log was last cleared.
  std::vector<Datagram> SentBy(const std::string& from) const {
    std::vector<Datagram> out;
    for (const auto& d : log) {
      if (d.from == from) out.push_back(d);
    }
    return out;
  }

  std::map<std::string, Device*> devices;
  std::deque<Datagram> queue;
  std::vector<Datagram> log;
  std::function<bool(const Datagram&)> drop;
};

// An IPv4 packet from src to dst with the given payload length.
inline Bytes Ipv4Packet(const std::string& src, const std::string& dst, size_t payload, uint8_t fill = 0xab) {
  Bytes p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = IpAddress::Parse(src), d = IpAddress::Parse(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  return p;
}

inline Bytes Ipv6Packet(const std::string& src, const std::string& dst, size_t payload) {
  Bytes p(40 + payload, 0xcd);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  auto s = IpAddress::Parse(src), d = IpAddress::Parse(dst);
  std::copy(s->bytes.begin(), s->bytes.end(), p.begin() + 8);
  std::copy(d->bytes.begin(), d->bytes.end(), p.begin() + 24);
  return p;
}

inline constexpr char kAddrA[] = "100.64.0.1";
inline constexpr char kAddrB[] = "100.64.0.2";
inline constexpr char kAddr6A[] = "fd7a:115c:a1e0::1";
inline constexpr char kAddr6B[] = "fd7a:115c:a1e0::2";

// Device "a" (100.64.0.1) and device "b" (100.64.0.2), each the other's peer.
class DevicePair {
 public:
  DevicePair()
      : key_a(crypto::X25519::Generate()),
        key_b(crypto::X25519::Generate()),
        port_a(net, "a"),
        port_b(net, "b"),
        a(key_a.private_key, port_a, [this] { return clock.now; }),
        b(key_b.private_key, port_b, [this] { return clock.now; }) {
    net.devices["a"] = &a;
    net.devices["b"] = &b;
    a.AddPeer(b.public_key(), {*IpPrefix::Parse("100.64.0.2/32"), *IpPrefix::Parse("fd7a:115c:a1e0::2/128")}, "b");
    b.AddPeer(a.public_key(), {*IpPrefix::Parse("100.64.0.1/32"), *IpPrefix::Parse("fd7a:115c:a1e0::1/128")}, "a");
    a.on_packet = [this](std::span<const uint8_t> p) { received_a.emplace_back(p.begin(), p.end()); };
    b.on_packet = [this](std::span<const uint8_t> p) { received_b.emplace_back(p.begin(), p.end()); };
  }

  // Advances the clock in small steps, ticking both devices and delivering.
  void Run(Clock::duration total, Clock::duration step = std::chrono::milliseconds(50)) {
    for (Clock::duration done{}; done < total; done += step) {
      clock.Advance(step);
      a.Tick();
      b.Tick();
      net.Pump();
    }
  }

  // A full handshake started by a, with one packet from a delivered to b.
  void Connect() {
    a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
    net.Pump();
  }

  FakeClock clock;
  TestNetwork net;
  crypto::X25519::KeyPair key_a, key_b;
  TestNetwork::Port port_a, port_b;
  Device a, b;
  std::vector<Bytes> received_a, received_b;
};

}  // namespace kiv::mesh::wireguard::testing
