// Test wiring for the netstack: interfaces joined by an in-process switch
// that delivers each packet to the interface owning its destination address,
// on the stack's loop (never from inside lwIP's own output call).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/conn.h"
#include "mesh/netstack/address.h"
#include "mesh/netstack/interface.h"
#include "mesh/netstack/stack.h"
#include "mesh/netstack/tcp_listener.h"

namespace kiv::mesh::netstack::testing {

class PacketSwitch {
 public:
  std::shared_ptr<Interface> Add(std::vector<std::string> addresses) {
    InterfaceOptions opts;
    opts.addresses = addresses;
    opts.output = [routes = routes_, this](std::span<const uint8_t> packet) { Forward(routes, packet); };
    auto iface = Interface::Create(opts);
    EXPECT_TRUE(iface.ok()) << iface.error().message();
    Stack::Get().loop().RunSync([&] {
      for (const auto& a : (*iface)->addresses()) (*routes_)[a] = *iface;
    });
    return *iface;
  }
  ~PacketSwitch() {
    Stack::Get().loop().RunSync([&] {
      for (auto& [a, iface] : *routes_) iface->Close();
      routes_->clear();
    });
  }
  // Packets vanish while set: a path nobody answers on.
  std::atomic<bool> drop{false};
  std::atomic<int> forwarded{0};
  // Set before any traffic: called on the loop thread for every packet,
  // true drops it.
  std::function<bool(std::span<const uint8_t>)> drop_if;
  // Set before any traffic: every packet arrives this much later.
  std::chrono::milliseconds delay{0};

 private:
  // Loop thread only; shared with packets still queued when the switch goes.
  using Routes = std::map<std::string, std::shared_ptr<Interface>>;

  void Forward(const std::shared_ptr<Routes>& routes, std::span<const uint8_t> packet) {
    forwarded++;
    if (drop || (drop_if && drop_if(packet))) return;
    std::string dest;
    char buf[64];
    if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
      snprintf(buf, sizeof buf, "%u.%u.%u.%u", packet[16], packet[17], packet[18], packet[19]);
      dest = buf;
    } else if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
      ip_addr_t ip{};
      IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V6);
      std::memcpy(ip_2_ip6(&ip)->addr, packet.data() + 24, 16);
      dest = IpToString(ip);
    }
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    auto deliver = [routes, dest, copy = std::move(copy)] {
      auto it = routes->find(dest);
      if (it != routes->end()) it->second->Input(copy);
    };
    if (delay.count() > 0) {
      Stack::Get().loop().AddTimer(Loop::Clock::now() + delay, std::move(deliver));
    } else {
      Stack::Get().loop().Post(std::move(deliver));
    }
  }
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
};

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Writes all of data, then ends our side.
inline Error SendAll(Conn& conn, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - off, 64 * 1024);
    auto n = conn.Write(data.data() + off, chunk);
    if (!n.ok()) return n.error();
    off += *n;
  }
  return conn.CloseWrite();
}

// Reads until the end of the stream.
inline Result<std::vector<uint8_t>> ReceiveAll(Conn& conn) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(37 * 1024);  // odd size: reads straddle segments
  for (;;) {
    auto n = conn.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (n.error().Is(Eof())) return out;
      return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

}  // namespace kiv::mesh::netstack::testing
