// The disco envelope and who may send what: known and unknown disco keys,
// tampered boxes, and CallMeMaybe only over DERP from the matching node.
#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "mesh/crypto/key.h"
#include "mesh/crypto/x25519.h"
#include "mesh/disco/envelope.h"
#include "mesh/disco/keyring.h"

namespace kiv::mesh::disco {
namespace {

struct Node {
  crypto::X25519::KeyPair node = crypto::X25519::Generate();
  crypto::X25519::KeyPair disco = crypto::X25519::Generate();
  Keyring keyring{disco.private_key};
  PeerKeys keys() const { return {node.public_key, disco.public_key}; }
};

TEST(DiscoEnvelopeTest, LayoutIsMagicSenderNonceThenStandardBox) {
  auto me = crypto::X25519::Generate(), peer = crypto::X25519::Generate();
  auto shared = SharedKey::Compute(me.private_key, peer.public_key);
  ASSERT_TRUE(shared);
  Nonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint8_t> inner = {0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto packet = SealWithNonce(*shared, me.public_key, inner, nonce);

  ASSERT_EQ(packet.size(), 62u + 16u + inner.size());
  EXPECT_EQ(crypto::ToHex(std::span(packet).first(6)), "5453f09f92ac");
  EXPECT_EQ(crypto::ToHex(std::span(packet).subspan(6, 32)), me.public_key.Hex());
  EXPECT_EQ(crypto::ToHex(std::span(packet).subspan(38, 24)), crypto::ToHex(nonce));
  // The receiver's libsodium opens it with the plain box API and its own keys.
  std::vector<uint8_t> opened(inner.size());
  ASSERT_EQ(crypto_box_open_easy(opened.data(), packet.data() + 62, packet.size() - 62, nonce.data(),
                                 me.public_key.data(), peer.private_key.data()),
            0);
  EXPECT_EQ(opened, inner);
  auto theirs = SharedKey::Compute(peer.private_key, me.public_key);
  auto back = Open(*theirs, packet);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, inner);
  // A fresh random nonce every time.
  EXPECT_NE(Seal(*shared, me.public_key, inner), Seal(*shared, me.public_key, inner));
}

TEST(DiscoEnvelopeTest, LooksLikeDiscoByMagicAndLength) {
  std::vector<uint8_t> p(62, 0);
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  EXPECT_TRUE(LooksLikeDisco(p));
  EXPECT_FALSE(LooksLikeDisco(std::span(p).first(61)));
  p[5] ^= 1;
  EXPECT_FALSE(LooksLikeDisco(p));
  // A WireGuard handshake initiation is never taken for disco.
  std::vector<uint8_t> wg(148, 0);
  wg[0] = 1;
  EXPECT_FALSE(LooksLikeDisco(wg));
  EXPECT_FALSE(SenderDiscoKey(wg).has_value());
}

TEST(DiscoEnvelopeTest, LowOrderPeerKeyHasNoSharedKey) {
  auto me = crypto::X25519::Generate();
  EXPECT_FALSE(SharedKey::Compute(me.private_key, crypto::PublicKey()).has_value());
}

class DiscoKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.keyring.SetPeers({b_.keys()});
    b_.keyring.SetPeers({a_.keys(), c_.keys()});
  }
  std::vector<uint8_t> SealAToB(const Message& m) {
    auto p = a_.keyring.Seal(b_.disco.public_key, m);
    EXPECT_TRUE(p) << p.error().message();
    return p.ok() ? *p : std::vector<uint8_t>{};
  }
  Node a_, b_, c_;
  AddrPort from_ = *AddrPort::Parse("198.18.1.2:41641");
};

TEST_F(DiscoKeyringTest, KnownPeerPingOpensAndNamesItsNode) {
  auto r = b_.keyring.Open(SealAToB(Ping{{7}, a_.node.public_key, 0}), Source::Udp(from_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->disco_key, a_.disco.public_key);
  EXPECT_EQ(r->node_key, a_.node.public_key);
  EXPECT_EQ(std::get<Ping>(r->message).tx_id[0], 7);
}

TEST_F(DiscoKeyringTest, UnknownDiscoKeysAreRefused) {
  Node stranger;
  stranger.keyring.SetPeers({b_.keys()});
  auto p = stranger.keyring.Seal(b_.disco.public_key, Ping{});
  ASSERT_TRUE(p);
  auto r = b_.keyring.Open(*p, Source::Udp(from_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disco packet from unknown disco key");
  // We do not seal to strangers either.
  EXPECT_FALSE(b_.keyring.Seal(stranger.disco.public_key, Ping{}));
  // A peer that leaves the netmap becomes unknown.
  b_.keyring.SetPeers({c_.keys()});
  EXPECT_FALSE(b_.keyring.IsKnown(a_.disco.public_key));
  EXPECT_FALSE(b_.keyring.Open(SealAToB(Ping{}), Source::Udp(from_)));
}

TEST_F(DiscoKeyringTest, TamperedOrMisaddressedBoxesAreRefused) {
  auto good = SealAToB(Pong{{1}, from_});
  ASSERT_TRUE(b_.keyring.Open(good, Source::Udp(from_)));
  // Every byte after the magic and sender key is covered: nonce, tag, ciphertext.
  for (size_t i = 38; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x40;
    auto r = b_.keyring.Open(bad, Source::Udp(from_));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), "disco box does not open") << "byte " << i;
  }
  // Claiming to be another known peer does not open either.
  auto spoofed = good;
  std::copy(c_.disco.public_key.bytes.begin(), c_.disco.public_key.bytes.end(), spoofed.begin() + 6);
  EXPECT_FALSE(b_.keyring.Open(spoofed, Source::Udp(from_)));
  // Truncated anywhere: refused without reading past the end.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(b_.keyring.Open(std::span(good).first(n), Source::Udp(from_))) << n;
  }
  // A box sealed for b does not open at c, although c knows a.
  c_.keyring.SetPeers({a_.keys()});
  EXPECT_FALSE(c_.keyring.Open(good, Source::Udp(from_)));
}

TEST_F(DiscoKeyringTest, CallMeMaybeOnlyOverDerpFromTheMatchingNode) {
  auto cmm = SealAToB(CallMeMaybe{{from_}});
  struct Case {
    const char* name;
    Source source;
    bool accepted;
  } cases[] = {
      {"over DERP from a's node key", Source::Derp(a_.node.public_key, 2), true},
      {"over UDP", Source::Udp(from_), false},
      {"over DERP from another known node", Source::Derp(c_.node.public_key, 2), false},
      {"over DERP from an unknown node", Source::Derp(Node().node.public_key, 2), false},
  };
  for (const auto& k : cases) {
    auto r = b_.keyring.Open(cmm, k.source);
    EXPECT_EQ(r.ok(), k.accepted) << k.name;
    if (r) {
      EXPECT_EQ(std::get<CallMeMaybe>(r->message).endpoints, std::vector<AddrPort>{from_});
    }
  }
  // Pings, unlike CallMeMaybe, are answered on whichever path they came.
  EXPECT_TRUE(b_.keyring.Open(SealAToB(Ping{}), Source::Derp(c_.node.public_key, 2)));
}

TEST_F(DiscoKeyringTest, SharedDiscoKeyNeedsThePingsNodeKey) {
  // Two netmap entries with one disco key: only the Ping's own node key (or
  // the DERP source) says which of them sent it.
  Node twin;
  b_.keyring.SetPeers({a_.keys(), {twin.node.public_key, a_.disco.public_key}});
  auto named = b_.keyring.Open(SealAToB(Ping{{}, a_.node.public_key, 0}), Source::Udp(from_));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->node_key, a_.node.public_key);
  auto anonymous = b_.keyring.Open(SealAToB(Ping{}), Source::Udp(from_));
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->node_key.has_value());
  auto via_derp = b_.keyring.Open(SealAToB(CallMeMaybe{}), Source::Derp(twin.node.public_key, 1));
  ASSERT_TRUE(via_derp);
  EXPECT_EQ(via_derp->node_key, twin.node.public_key);
}

TEST_F(DiscoKeyringTest, UnsupportedMessagesAreRefused) {
  auto shared = SharedKey::Compute(a_.disco.private_key, b_.disco.public_key);
  std::vector<uint8_t> relay_bind(2 + 32, 0);
  relay_bind[0] = 0x05;
  auto r = b_.keyring.Open(Seal(*shared, a_.disco.public_key, relay_bind), Source::Udp(from_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disco message: unsupported disco message type 0x05");
}

TEST(DiscoPongTest, AnswersOnThePathThePingCameBy) {
  Ping ping{{9, 8, 7}, {}, 0};
  auto from = *AddrPort::Parse("198.18.1.2:40000");
  EXPECT_EQ(PongFor(ping, Source::Udp(from)), (Pong{ping.tx_id, from}));
  EXPECT_EQ(PongFor(ping, Source::Derp(crypto::PublicKey(), 999)),
            (Pong{ping.tx_id, *AddrPort::Parse("127.3.3.40:999")}));
}

}  // namespace
}  // namespace kiv::mesh::disco
