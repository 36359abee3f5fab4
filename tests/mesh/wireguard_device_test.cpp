#include <gtest/gtest.h>

#include <set>

#include "mesh/crypto/blake2s.h"
#include "mesh/wireguard/constants.h"
#include "wireguard_fixture.h"

namespace kiv::mesh::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Datagram;
using testing::DevicePair;
using testing::Ipv4Packet;
using testing::Ipv6Packet;
using testing::kAddr6A;
using testing::kAddr6B;
using testing::kAddrA;
using testing::kAddrB;

std::vector<uint32_t> Types(const std::vector<Datagram>& ds) {
  std::vector<uint32_t> out;
  for (const auto& d : ds) out.push_back(d.type());
  return out;
}

TEST(WireGuardDeviceTest, HandshakeThenDataBothWays) {
  DevicePair p;
  const Bytes to_b = Ipv4Packet(kAddrA, kAddrB, 1);
  p.a.SendPacket(to_b);
  p.net.Pump();

  // Initiation, response, then the queued packet rides the new session.
  ASSERT_EQ(Types(p.net.log), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(p.net.log[0].data.size(), kInitiationSize);
  EXPECT_EQ(p.net.log[1].data.size(), kResponseSize);
  // 21 bytes pad to 32; plus header and tag.
  EXPECT_EQ(p.net.log[2].data.size(), kTransportHeaderSize + 32 + 16);
  ASSERT_EQ(p.received_b.size(), 1u);
  EXPECT_EQ(p.received_b[0], to_b);  // padding cut off again

  const Bytes to_a = Ipv6Packet(kAddr6B, kAddr6A, 100);
  p.b.SendPacket(to_a);
  p.net.Pump();
  ASSERT_EQ(p.received_a.size(), 1u);
  EXPECT_EQ(p.received_a[0], to_a);

  auto stats_a = p.a.GetPeerStats(p.b.public_key());
  auto stats_b = p.b.GetPeerStats(p.a.public_key());
  ASSERT_TRUE(stats_a && stats_b);
  EXPECT_TRUE(stats_a->handshake_done);
  EXPECT_TRUE(stats_b->handshake_done);
  EXPECT_EQ(stats_a->handshake_initiations_sent, 1u);
  EXPECT_EQ(stats_b->handshake_initiations_sent, 0u);
  EXPECT_TRUE(stats_a->last_handshake.has_value());
  EXPECT_GT(stats_a->tx_bytes, 0u);
  EXPECT_EQ(stats_a->tx_bytes, stats_b->rx_bytes);
}

TEST(WireGuardDeviceTest, PaddingNeverPassesTheMtu) {
  struct Case {
    size_t ip_length, wire_payload;
  };
  for (Case c : {Case{20, 32}, Case{32, 32}, Case{33, 48}, Case{1279, 1280}, Case{1280, 1280}, Case{1300, 1312}}) {
    DevicePair p;
    p.Connect();
    p.net.log.clear();
    p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, c.ip_length - 20));
    p.net.Pump();
    ASSERT_EQ(p.net.log.size(), 1u);
    EXPECT_EQ(p.net.log[0].data.size(), kTransportHeaderSize + c.wire_payload + 16) << c.ip_length;
    EXPECT_EQ(p.received_b.back().size(), c.ip_length);
  }
}

TEST(WireGuardDeviceTest, PacketsWithoutAPeerAreDropped) {
  DevicePair p;
  p.a.SendPacket(Ipv4Packet(kAddrA, "100.64.0.77", 10));
  p.a.SendPacket(Bytes{0x45, 0, 0});  // not even an IP header
  p.net.Pump();
  EXPECT_TRUE(p.net.log.empty());
}

TEST(WireGuardDeviceTest, SourceOutsideTheSendersAllowedIpsIsDropped) {
  DevicePair p;
  p.Connect();
  p.b.SendPacket(Ipv4Packet("100.64.0.99", kAddrA, 10));  // b speaking for an address it does not own
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.net.Pump();
  ASSERT_EQ(p.received_a.size(), 1u);
  EXPECT_EQ(p.received_a[0], Ipv4Packet(kAddrB, kAddrA, 10));
}

TEST(WireGuardDeviceTest, EndpointFollowsAuthenticatedPackets) {
  DevicePair p;
  p.Connect();
  p.net.devices["a-roamed"] = &p.a;
  p.net.log.clear();
  // a's next packet appears to come from a new address.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_EQ(p.net.queue.size(), 1u);
  p.net.queue.front().from = "a-roamed";
  p.net.Pump();
  EXPECT_EQ(p.b.GetPeerStats(p.a.public_key())->endpoint, "a-roamed");
  // A forged packet from elsewhere does not move it.
  p.b.HandleDatagram(Bytes(64, 4), "attacker");
  EXPECT_EQ(p.b.GetPeerStats(p.a.public_key())->endpoint, "a-roamed");
  // Nor does a genuine one whose source the transport could not name.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.queue.front().from = "";
  p.net.Pump();
  EXPECT_EQ(p.received_b.size(), 3u);
  EXPECT_EQ(p.b.GetPeerStats(p.a.public_key())->endpoint, "a-roamed");
}

TEST(WireGuardDeviceTest, SimultaneousInitiationsStillConnect) {
  DevicePair p;
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  // Each side answers the other's initiation, which drops its own, so both
  // sit on unconfirmed keys until a retry; the jitter on retries makes one
  // side go first. Fine steps keep two retries from landing in one step.
  p.Run(60s, 10ms);
  EXPECT_EQ(p.received_a.size(), 1u);
  EXPECT_EQ(p.received_b.size(), 1u);
}

TEST(WireGuardDeviceTest, RemovedPeerNoLongerReceives) {
  DevicePair p;
  p.Connect();
  p.b.RemovePeer(p.a.public_key());
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  EXPECT_EQ(p.received_b.size(), 1u);
  EXPECT_FALSE(p.b.GetPeerStats(p.a.public_key()).has_value());
}

TEST(WireGuardDeviceTest, NewHandshakesStartAtTheOwnersEndpointNotARoamedOne) {
  DevicePair p;
  p.Connect();
  // b answers through another relay region, so a's replies follow it there.
  p.net.devices["b-region3"] = &p.b;
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  ASSERT_EQ(p.net.queue.size(), 1u);
  p.net.queue.front().from = "b-region3";
  p.net.Pump();
  ASSERT_EQ(p.a.GetPeerStats(p.b.public_key())->endpoint, "b-region3");
  p.net.log.clear();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  ASSERT_EQ(p.net.SentBy("a").at(0).to, "b-region3");

  // Later b has left that region and the session is gone: the new
  // initiation goes to b's home, not into the void.
  p.net.devices.erase("b-region3");
  p.clock.Advance(kRejectAfterTime + 1s);
  p.net.log.clear();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  auto sent = p.net.SentBy("a");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].type(), kTypeInitiation);
  EXPECT_EQ(sent[0].to, "b");
  EXPECT_EQ(p.received_b.size(), 3u);  // the handshake completed and the packet arrived
}

TEST(WireGuardDeviceTest, ForgettingTheRoamedEndpointGoesBackHome) {
  DevicePair p;
  p.Connect();
  p.net.devices["b-region3"] = &p.b;
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.net.queue.front().from = "b-region3";
  p.net.Pump();
  ASSERT_EQ(p.a.GetPeerStats(p.b.public_key())->endpoint, "b-region3");
  p.a.ForgetPeerEndpoint(p.b.public_key(), "b-region7");  // not where it is: no change
  EXPECT_EQ(p.a.GetPeerStats(p.b.public_key())->endpoint, "b-region3");
  p.a.ForgetPeerEndpoint(p.b.public_key(), "b-region3");
  EXPECT_EQ(p.a.GetPeerStats(p.b.public_key())->endpoint, "b");
  p.net.log.clear();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  EXPECT_EQ(p.net.SentBy("a").at(0).to, "b");
}

// ---- timers ----

TEST(WireGuardTimersTest, WaitingPacketsRetryTheFirstHandshakeQuickly) {
  struct Case {
    const char* name;
    bool quick;
    Clock::duration delivered_by;
  };
  // b hears of a from its control server 3 s after a starts dialling.
  for (const Case& c : {Case{"protocol pace", false, 5500ms}, Case{"quick retries", true, 4500ms}}) {
    DevicePair p;
    if (c.quick) p.a.SetQuickHandshakeRetries(1s, 9);
    p.b.RemovePeer(p.a.public_key());
    const auto start = p.clock.now;
    p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
    p.net.Pump();
    p.Run(3s);
    EXPECT_TRUE(p.received_b.empty()) << c.name;
    p.b.AddPeer(p.a.public_key(), {*IpPrefix::Parse("100.64.0.1/32")}, "a");
    while (p.received_b.empty() && p.clock.now - start < 20s) p.Run(50ms);
    ASSERT_EQ(p.received_b.size(), 1u) << c.name;
    EXPECT_LE(p.clock.now - start, c.delivered_by) << c.name;
    if (c.quick) {
      EXPECT_GT(p.clock.now - start, 3s) << c.name;
    }
  }
}

TEST(WireGuardTimersTest, QuickRetriesAreBoundedThenTheProtocolPaceResumes) {
  DevicePair p;
  p.a.SetQuickHandshakeRetries(1s, 9);
  p.net.devices.erase("b");  // b never answers
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.Run(30s);
  // 1 + 9 quick ones within about 12 s, then one per 5 s (+ jitter).
  auto sent = p.a.GetPeerStats(p.b.public_key())->handshake_initiations_sent;
  EXPECT_GE(sent, 1u + 9u + 3u);
  EXPECT_LE(sent, 1u + 9u + 4u);
}


TEST(WireGuardTimersTest, InitiatorSendsKeepaliveWhenRekeyingWithNothingQueued) {
  DevicePair p;
  p.Connect();
  p.clock.Advance(kRekeyAfterTime + 1s);
  p.net.log.clear();
  // Sent on the old session, then a new handshake because the keys are old.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{4, 1, 2, 4}));
  EXPECT_EQ(p.net.log.back().data.size(), kKeepaliveSize);
  EXPECT_EQ(p.received_b.size(), 2u);
  EXPECT_EQ(p.a.GetPeerStats(p.b.public_key())->handshake_initiations_sent, 2u);
  // b switched to the new keys on that keepalive and can answer with them.
  p.net.log.clear();
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{4}));
  EXPECT_EQ(p.received_a.size(), 1u);
}

TEST(WireGuardTimersTest, ResponderDoesNotRekeyOnTime) {
  DevicePair p;
  p.Connect();
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.net.Pump();
  p.clock.Advance(kRekeyAfterTime + 1s);
  p.net.log.clear();
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{4}));
}

TEST(WireGuardTimersTest, PassiveKeepaliveAfterReceivingData) {
  DevicePair p;
  p.Connect();
  p.net.log.clear();
  p.Run(kKeepaliveTimeout - 200ms);
  EXPECT_TRUE(p.net.SentBy("b").empty());
  p.Run(400ms);
  auto from_b = p.net.SentBy("b");
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(from_b[0].data.size(), kKeepaliveSize);
  // Nothing more while nothing new arrives.
  p.Run(30s);
  EXPECT_EQ(p.net.SentBy("b").size(), 1u);
}

TEST(WireGuardTimersTest, ReplyWithinKeepaliveTimeoutCancelsTheKeepalive) {
  DevicePair p;
  p.Connect();
  p.net.log.clear();
  p.Run(2s);
  p.b.SendPacket(Ipv4Packet(kAddrB, kAddrA, 10));
  p.Run(20s);
  // b's data reply; then a's own passive keepalive for that reply.
  auto from_b = p.net.SentBy("b");
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_GT(from_b[0].data.size(), kKeepaliveSize);
  auto from_a = p.net.SentBy("a");
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_a[0].data.size(), kKeepaliveSize);
}

TEST(WireGuardTimersTest, NewHandshakeWhenDataGoesUnanswered) {
  DevicePair p;
  p.Connect();
  p.net.drop = [](const Datagram& d) { return d.from == "b"; };  // b's replies and keepalives are lost
  p.net.log.clear();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  p.Run(kKeepaliveTimeout + kRekeyTimeout - 100ms);
  EXPECT_EQ(Types(p.net.SentBy("a")), (std::vector<uint32_t>{4}));
  p.Run(kRekeyTimeoutJitterMax + 200ms);
  EXPECT_EQ(Types(p.net.SentBy("a")), (std::vector<uint32_t>{4, 1}));
}

TEST(WireGuardTimersTest, OldSessionIsRejectedAfterRejectAfterTime) {
  DevicePair p;
  p.Connect();
  // A transport packet held back until its session has expired.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  auto held = p.net.queue.back();
  p.net.queue.clear();
  p.clock.Advance(kRejectAfterTime + 1s);
  p.b.HandleDatagram(held.data, "a");
  EXPECT_EQ(p.received_b.size(), 1u);
  EXPECT_FALSE(p.a.GetPeerStats(p.b.public_key())->handshake_done);

  // Sending now needs a fresh handshake; the packet waits for it.
  p.net.log.clear();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 11));
  ASSERT_EQ(p.net.queue.size(), 1u);
  EXPECT_EQ(p.net.queue.front().type(), kTypeInitiation);
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{1, 2, 4}));
  ASSERT_EQ(p.received_b.size(), 2u);
  EXPECT_EQ(p.received_b[1].size(), 31u);
}

TEST(WireGuardTimersTest, RetriesWithJitterThenGiveUp) {
  DevicePair p;
  p.net.drop = [](const Datagram&) { return true; };  // b is unreachable
  const auto start = p.clock.now;
  std::vector<Clock::time_point> sent;
  p.net.devices.erase("b");
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_EQ(p.net.queue.size(), 1u);
  p.net.queue.clear();
  for (int i = 0; i < 2400; ++i) {  // 120 s in 50 ms steps
    p.clock.Advance(50ms);
    p.a.Tick();
    for (const auto& d : p.net.queue) {
      if (d.type() == kTypeInitiation) sent.push_back(p.clock.now);
    }
    p.net.queue.clear();
  }
  // The first one went out before the loop; wireguard-go retries while its
  // attempt counter is at most MaxTimerHandshakes.
  ASSERT_EQ(sent.size(), kMaxTimerHandshakes + 1u);
  std::set<Clock::duration::rep> gaps;
  Clock::time_point previous = start;
  for (auto t : sent) {
    auto gap = t - previous;
    EXPECT_GE(gap, kRekeyTimeout);
    EXPECT_LE(gap, kRekeyTimeout + kRekeyTimeoutJitterMax + 50ms);
    gaps.insert(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() / 50);
    previous = t;
  }
  EXPECT_GT(gaps.size(), 1u) << "retries should not all come at the same interval";
  EXPECT_GE(sent.back() - start, kRekeyAttemptTime);
  EXPECT_EQ(p.a.GetPeerStats(p.b.public_key())->handshake_initiations_sent, kMaxTimerHandshakes + 2u);
  EXPECT_TRUE(p.a.NextDeadline().has_value());  // only the key-zeroing timer remains

  // A new packet starts over.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_EQ(p.net.queue.size(), 1u);
  EXPECT_EQ(p.net.queue.front().type(), kTypeInitiation);
}

TEST(WireGuardTimersTest, NextDeadlineTracksTheEarliestTimer) {
  DevicePair p;
  EXPECT_FALSE(p.a.NextDeadline().has_value());
  p.net.drop = [](const Datagram&) { return true; };
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  auto deadline = p.a.NextDeadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - p.clock.now, kRekeyTimeout);
  EXPECT_LE(*deadline - p.clock.now, kRekeyTimeout + kRekeyTimeoutJitterMax);
}

// ---- cookies ----

TEST(WireGuardCookieTest, ResponderUnderLoadDemandsACookieAndTheInitiatorRetriesWithIt) {
  DevicePair p;
  p.b.SetUnderLoadThreshold(0);  // every handshake counts as load
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  ASSERT_EQ(Types(p.net.log), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(p.net.log[1].data.size(), kCookieReplySize);
  const Bytes zero_mac2(16, 0);
  EXPECT_EQ(Bytes(p.net.log[0].data.end() - 16, p.net.log[0].data.end()), zero_mac2);
  EXPECT_TRUE(p.received_b.empty());

  p.net.log.clear();
  p.Run(kRekeyTimeout + kRekeyTimeoutJitterMax + 100ms);
  ASSERT_GE(p.net.log.size(), 3u);
  EXPECT_EQ(Types(p.net.log).front(), kTypeInitiation);
  EXPECT_NE(Bytes(p.net.log[0].data.end() - 16, p.net.log[0].data.end()), zero_mac2);
  EXPECT_EQ(p.net.log[1].type(), kTypeResponse);
  EXPECT_EQ(p.received_b.size(), 1u);
}

TEST(WireGuardCookieTest, CookieIsBoundToTheSendersEndpoint) {
  DevicePair p;
  p.b.SetUnderLoadThreshold(0);
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();  // a now holds a cookie for endpoint "a"
  p.net.log.clear();
  p.clock.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  p.a.Tick();
  ASSERT_EQ(p.net.queue.size(), 1u);
  p.net.queue.front().from = "elsewhere";  // the retry arrives from another address
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(p.received_b.empty());
}

TEST(WireGuardCookieTest, ForgedCookieRepliesAreIgnored) {
  DevicePair p;
  p.b.SetUnderLoadThreshold(0);
  p.net.drop = [](const Datagram& d) { return d.type() == kTypeCookieReply; };
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  // A cookie reply aimed at a's handshake index but sealed with garbage.
  Bytes forged(kCookieReplySize, 0x5a);
  forged[0] = 3;
  forged[1] = forged[2] = forged[3] = 0;
  std::copy_n(p.net.log[0].data.begin() + 4, 4, forged.begin() + 4);
  p.a.HandleDatagram(forged, "b");
  p.net.log.clear();
  p.clock.Advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  p.a.Tick();
  ASSERT_EQ(p.net.queue.size(), 1u);
  const auto& retry = p.net.queue.front().data;
  EXPECT_EQ(Bytes(retry.end() - 16, retry.end()), Bytes(16, 0));  // still no mac2
}

// ---- hostile input ----

TEST(WireGuardHostileInputTest, InitiationReplayAndFloodAreIgnored) {
  DevicePair p;
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  const Bytes initiation = p.net.queue.front().data;
  p.net.Pump();
  p.net.log.clear();

  p.clock.Advance(1s);
  p.b.HandleDatagram(initiation, "a");  // same timestamp: a replay
  EXPECT_TRUE(p.net.queue.empty());
}

TEST(WireGuardHostileInputTest, InitiationsFasterThanTheRateAreIgnored) {
  DevicePair p;
  p.net.devices.erase("b");  // collect a's initiations instead of delivering them
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.Run(kRekeyTimeout + kRekeyTimeoutJitterMax + 100ms);
  auto initiations = p.net.SentBy("a");
  ASSERT_EQ(initiations.size(), 2u);
  p.net.devices["b"] = &p.b;
  p.net.log.clear();

  p.b.HandleDatagram(initiations[0].data, "a");
  p.clock.Advance(10ms);
  p.b.HandleDatagram(initiations[1].data, "a");  // fresh, but too soon after the first
  EXPECT_EQ(p.net.queue.size(), 1u);
  p.clock.Advance(kHandshakeInitiationRate);
  p.b.HandleDatagram(initiations[1].data, "a");
  EXPECT_EQ(p.net.queue.size(), 2u);
}

TEST(WireGuardHostileInputTest, RetryBitOnTheTypeIsIgnoredForHandshakes) {
  DevicePair p;
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  Bytes initiation = p.net.queue.front().data;
  p.net.queue.clear();
  initiation[3] |= 0x80;
  // The sender computes mac1 over the bytes it sends, bit included.
  const char label[] = "mac1----";
  auto mac1_key =
      crypto::Blake2s::Hash({std::span(reinterpret_cast<const uint8_t*>(label), 8), p.b.public_key().span()});
  auto mac1 = crypto::Blake2s::Mac16(mac1_key, std::span(initiation).first(116));
  std::copy(mac1.begin(), mac1.end(), initiation.begin() + 116);
  p.b.HandleDatagram(initiation, "a");
  ASSERT_EQ(p.net.queue.size(), 1u);
  EXPECT_EQ(p.net.queue.front().type(), kTypeResponse);
  // Transport data with the bit set is not a type we know.
  p.net.Pump();
  ASSERT_EQ(p.received_b.size(), 1u);
}

TEST(WireGuardHostileInputTest, ReplayedTransportIsDeliveredOnce) {
  DevicePair p;
  p.Connect();
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  Bytes data = p.net.queue.front().data;
  p.net.Pump();
  p.b.HandleDatagram(data, "a");
  p.b.HandleDatagram(data, "a");
  EXPECT_EQ(p.received_b.size(), 2u);
}

TEST(WireGuardHostileInputTest, MalformedTruncatedAndForgedPacketsNeverReachTheStack) {
  DevicePair p;
  p.Connect();
  p.received_b.clear();
  // Fresh samples of each message kind.
  p.net.log.clear();
  p.clock.Advance(kRekeyAfterTime + 1s);
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 50));
  std::vector<Bytes> samples;
  p.net.Pump();
  for (const auto& d : p.net.log) samples.push_back(d.data);
  ASSERT_EQ(samples.size(), 4u);  // data, initiation, response, keepalive
  samples.push_back(Bytes(kCookieReplySize, 0));
  samples.back()[0] = 3;
  p.received_b.clear();
  p.received_a.clear();
  p.net.log.clear();

  uint32_t seed = 1;
  auto rnd = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
  for (const Bytes& sample : samples) {
    for (size_t len = 0; len < sample.size(); ++len) {  // every truncation
      Bytes cut(sample.begin(), sample.begin() + len);
      p.a.HandleDatagram(cut, "b");
      p.b.HandleDatagram(cut, "a");
    }
    for (size_t i = 0; i < sample.size(); ++i) {  // every single-byte change
      Bytes bad = sample;
      bad[i] ^= static_cast<uint8_t>(1 + rnd() % 255);
      p.a.HandleDatagram(bad, "b");
      p.b.HandleDatagram(bad, "a");
    }
  }
  for (size_t size : {size_t{65535 + 64}, size_t{70000}, size_t{1} << 17}) {  // larger than any IP packet
    Bytes big(size, 0);
    big[0] = 4;
    std::copy_n(samples[0].begin() + 4, 12, big.begin() + 4);  // a live receiver index
    p.b.HandleDatagram(big, "a");
  }
  for (int i = 0; i < 2000; ++i) {  // random datagrams with plausible types
    Bytes junk(rnd() % 200);
    for (auto& byte : junk) byte = rnd();
    if (!junk.empty()) junk[0] = 1 + rnd() % 4;
    p.a.HandleDatagram(junk, "x");
    p.b.HandleDatagram(junk, "x");
  }
  p.net.Pump();
  EXPECT_TRUE(p.received_a.empty());
  EXPECT_TRUE(p.received_b.empty());
  for (const auto& d : p.net.log) EXPECT_NE(d.type(), kTypeTransport);  // no one was tricked into sending data

  // The session survived all of it.
  p.a.SendPacket(Ipv4Packet(kAddrA, kAddrB, 10));
  p.net.Pump();
  EXPECT_EQ(p.received_b.size(), 1u);
}

TEST(WireGuardHostileInputTest, InitiationFromAnUnknownKeyGetsNoAnswer) {
  DevicePair p;
  auto stranger_key = crypto::X25519::Generate();
  testing::TestNetwork::Port port(p.net, "c");
  Device c(stranger_key.private_key, port, [&p] { return p.clock.now; });
  c.AddPeer(p.b.public_key(), {*IpPrefix::Parse("100.64.0.2/32")}, "b");
  c.SendPacket(Ipv4Packet("100.64.0.3", kAddrB, 10));
  p.net.Pump();
  EXPECT_EQ(Types(p.net.log), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace kiv::mesh::wireguard
