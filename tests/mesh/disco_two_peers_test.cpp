// Two nodes wired the way a mesh node will wire the disco pieces (keyring,
// messages, path state machine), over a simulated relay and simulated NATs
// with address-and-port-dependent filtering. Shows the first-contact
// timeline between two NATed peers: direct within a relay round trip or so
// behind endpoint-independent NATs, and never behind endpoint-dependent ones,
// while data keeps flowing over the relay.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <queue>
#include <vector>

#include "mesh/crypto/x25519.h"
#include "mesh/disco/keyring.h"
#include "mesh/disco/peer_path.h"

namespace kiv::mesh::disco {
namespace {

using std::chrono::milliseconds;

constexpr Duration kRelayOneWay = milliseconds(50);
constexpr Duration kDirectOneWay = milliseconds(5);

// A NAT router: one public address; a mapped port per destination (always
// the same one when endpoint-independent); inbound passes only from a
// destination that was sent to from that mapped port.
struct Nat {
  bool endpoint_independent = true;
  AddrPort public_base;  // the mapping a STUN server sees
  std::map<AddrPort, uint16_t> mapped;
  uint16_t next_port = 0;

  AddrPort MapTo(const AddrPort& dest) {
    auto it = mapped.find(dest);
    if (it == mapped.end()) {
      uint16_t port = endpoint_independent ? public_base.port : ++next_port;
      it = mapped.emplace(dest, port).first;
    }
    return {public_base.ip, it->second};
  }
  bool Admits(const AddrPort& to, const AddrPort& from) const {
    auto it = mapped.find(from);
    return to.ip == public_base.ip && it != mapped.end() && it->second == to.port;
  }
};

struct SimNode {
  crypto::X25519::KeyPair node_key = crypto::X25519::Generate();
  crypto::X25519::KeyPair disco_key = crypto::X25519::Generate();
  Keyring keyring{disco_key.private_key};
  PeerPath path;
  Nat nat;
  std::vector<std::pair<Duration, PathEvent>> events;
  int data_direct = 0, data_relay = 0;
};

struct Packet {
  TimePoint at;
  int to;
  bool via_relay;
  AddrPort to_addr, from_addr;  // UDP only
  std::vector<uint8_t> bytes;   // disco, or empty for a data packet
  bool request = false;         // a data packet that wants a reply
  bool operator>(const Packet& o) const { return at > o.at; }
};

class TwoPeers {
 public:
  explicit TwoPeers(bool endpoint_independent) {
    const char* publics[2] = {"198.18.1.2:41641", "198.18.2.2:41641"};
    for (int i = 0; i < 2; ++i) {
      n_[i].nat.endpoint_independent = endpoint_independent;
      n_[i].nat.public_base = *AddrPort::Parse(publics[i]);
      n_[i].nat.next_port = 50000;
      n_[i].nat.MapTo(*AddrPort::Parse("198.18.0.1:3478"));  // its STUN mapping
    }
    for (int i = 0; i < 2; ++i) {
      SimNode& me = n_[i];
      SimNode& peer = n_[1 - i];
      me.keyring.SetPeers({{peer.node_key.public_key, peer.disco_key.public_key}});
      Actions a;
      me.path.SetDiscoKey(peer.disco_key.public_key, now_, a);
      me.path.SetEndpoints({peer.nat.public_base}, now_, a);  // as the netmap lists them
      Carry(i, a);
    }
  }

  SimNode& node(int i) { return n_[i]; }
  Duration elapsed() const { return now_ - start_; }

  // Node 0 sends a request every `every` for `d`; node 1 answers each one.
  void Run(Duration d, Duration every) {
    TimePoint end = now_ + d, next_send = now_;
    for (;;) {
      TimePoint next = next_send;
      for (auto& n : n_) {
        if (auto w = n.path.NextWakeup(); w && *w < next) next = *w;
      }
      if (!queue_.empty() && queue_.top().at < next) next = queue_.top().at;
      if (next > end) break;
      now_ = next;
      if (!queue_.empty() && queue_.top().at == now_) {
        Packet p = queue_.top();
        queue_.pop();
        Deliver(p);
      } else if (now_ == next_send) {
        SendData(0, true);
        ++requests_;
        next_send += every;
      } else {
        for (int i = 0; i < 2; ++i) {
          Actions a;
          n_[i].path.OnTimer(now_, a);
          Carry(i, a);
        }
      }
    }
    now_ = end;
  }
  int requests() const { return requests_; }

 private:
  void SendData(int from, bool request) {
    Actions a;
    Route r = n_[from].path.OnSend(now_, a);
    Carry(from, a);
    if (r.direct) Udp(from, *r.direct, {}, request);
    if (r.derp) Relay(from, {}, request);
  }
  void Udp(int from, const AddrPort& to, std::vector<uint8_t> bytes, bool request = false) {
    AddrPort src = n_[from].nat.MapTo(to);
    queue_.push({now_ + kDirectOneWay, 1 - from, false, to, src, std::move(bytes), request});
  }
  void Relay(int from, std::vector<uint8_t> bytes, bool request = false) {
    queue_.push({now_ + kRelayOneWay, 1 - from, true, {}, {}, std::move(bytes), request});
  }
  void Seal(int from, const Message& m, const std::optional<AddrPort>& udp_to) {
    auto p = n_[from].keyring.Seal(n_[1 - from].disco_key.public_key, m);
    ASSERT_TRUE(p) << p.error().message();
    if (udp_to) {
      Udp(from, *udp_to, std::move(*p));
    } else {
      Relay(from, std::move(*p));
    }
  }
  void Carry(int i, const Actions& a) {
    for (const auto& ping : a.pings) Seal(i, Ping{ping.tx_id, n_[i].node_key.public_key, 0}, ping.to);
    if (a.call_me_maybe) Seal(i, CallMeMaybe{{n_[i].nat.public_base}}, std::nullopt);
    for (const auto& e : a.events) n_[i].events.push_back({elapsed(), e});
  }
  void Deliver(const Packet& p) {
    SimNode& me = n_[p.to];
    if (!p.via_relay && !me.nat.Admits(p.to_addr, p.from_addr)) return;  // filtered
    if (p.bytes.empty()) {
      (p.via_relay ? me.data_relay : me.data_direct)++;
      if (p.request) SendData(p.to, false);
      return;
    }
    Source src = p.via_relay ? Source::Derp(n_[1 - p.to].node_key.public_key, 1) : Source::Udp(p.from_addr);
    auto r = me.keyring.Open(p.bytes, src);
    ASSERT_TRUE(r) << r.error().message();
    Actions a;
    if (const auto* ping = std::get_if<Ping>(&r->message)) {
      bool answer = p.via_relay || me.path.OnUdpPing(now_, p.from_addr, ping->tx_id, a);
      if (answer) Seal(p.to, PongFor(*ping, src), p.via_relay ? std::nullopt : std::optional(p.from_addr));
    } else if (const auto* pong = std::get_if<Pong>(&r->message)) {
      if (!p.via_relay) me.path.OnPong(now_, pong->tx_id, p.from_addr, a);
    } else {
      me.path.OnCallMeMaybe(now_, std::get<CallMeMaybe>(r->message).endpoints, a);
    }
    Carry(p.to, a);
  }

  TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  TimePoint now_ = start_;
  SimNode n_[2];
  std::priority_queue<Packet, std::vector<Packet>, std::greater<Packet>> queue_;
  int requests_ = 0;
};

std::optional<Duration> FirstDirect(const SimNode& n) {
  for (const auto& [t, e] : n.events) {
    if (e.kind == PathEvent::Kind::kDirect) return t;
  }
  return std::nullopt;
}

TEST(DiscoTwoPeersTest, EndpointIndependentNatsGoDirectWithinARelayRoundTripOrSo) {
  TwoPeers sim(true);
  sim.Run(std::chrono::seconds(3), milliseconds(20));
  auto a = FirstDirect(sim.node(0)), b = FirstDirect(sim.node(1));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  std::printf("first direct: initiator %.1f ms, responder %.1f ms\n",
              std::chrono::duration<double, std::milli>(*a).count(),
              std::chrono::duration<double, std::milli>(*b).count());
  // The responder is direct once its ping through the opened NAT is answered,
  // the initiator once the CallMeMaybe made it ping again (about D + d).
  EXPECT_LE(*b, 2 * kRelayOneWay + 4 * kDirectOneWay);
  EXPECT_LE(*a, 2 * kRelayOneWay + 4 * kDirectOneWay);
  EXPECT_EQ(sim.node(0).events.back().second.addr, sim.node(1).nat.public_base);
  // Once direct, every request and reply takes the direct path.
  int relayed = sim.node(1).data_relay;
  sim.Run(std::chrono::seconds(20), milliseconds(20));
  EXPECT_EQ(sim.node(1).data_relay, relayed);
  EXPECT_GE(sim.node(1).data_direct + sim.node(1).data_relay, sim.requests() - 1) << "one may still be in flight";
  EXPECT_LE(sim.node(1).data_direct + sim.node(1).data_relay, sim.requests());
  for (int i = 0; i < 2; ++i) {
    for (const auto& [t, e] : sim.node(i).events) EXPECT_NE(e.kind, PathEvent::Kind::kDerp) << "node " << i;
  }
}

TEST(DiscoTwoPeersTest, EndpointDependentNatsStayOnTheRelayAndKeepWorking) {
  TwoPeers sim(false);
  sim.Run(std::chrono::seconds(12), milliseconds(20));
  EXPECT_FALSE(FirstDirect(sim.node(0)).has_value());
  EXPECT_FALSE(FirstDirect(sim.node(1)).has_value());
  EXPECT_EQ(sim.node(1).data_direct, 0);
  // Every request but those still in flight arrived over the relay.
  EXPECT_GE(sim.node(1).data_relay, sim.requests() - 3);
  EXPECT_GT(sim.node(0).data_relay, 0);
}

}  // namespace
}  // namespace kiv::mesh::disco
