/*
 * Runs both ends of an IKpsk2 handshake against recorded messages and compares the output byte for
 * byte, then checks that altered or mismatched input is refused. Messages 0 and 1 are the
 * handshake, 2 to 5 the transport data. The steps must run in order, since each handshake message
 * is mixed into the state that the next one and the final keys depend on.
 */
#include <gtest/gtest.h>

#include "crypto_vectors.h"
#include "mesh/crypto/aead.h"
#include "mesh/crypto/x25519.h"
#include "mesh/wireguard/noise.h"

namespace kiv::mesh::wireguard::noise {
namespace {

using crypto::Aead;
using crypto::ToHex;
using crypto::X25519;
using Bytes = std::vector<uint8_t>;

// b must hold at least 32 bytes: the span takes exactly 32 from its start, whatever the size of b.
SecretKey Key(const Bytes& b) { return SecretKey(std::span<const uint8_t, 32>(b.data(), 32)); }

class CacophonyIKpsk2 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can index messages 0 to 5
  // without checks.
  void SetUp() override {
    auto records = testing::LoadVectors("noise");
    ASSERT_EQ(records.size(), 1u);
    v_ = records[0];
    messages_ = testing::LoadVectors("noise_message");
    ASSERT_EQ(messages_.size(), 6u);
  }
  IKpsk2::Params Params() const {
    return {"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", v_.at("prologue"), Key(v_.at("psk"))};
  }
  const Bytes& Payload(int i) const { return messages_[i].at("payload"); }
  const Bytes& Ciphertext(int i) const { return messages_[i].at("ciphertext"); }

  testing::VectorRecord v_;
  std::vector<testing::VectorRecord> messages_;
};

TEST_F(CacophonyIKpsk2, HandshakeAndTransportMatchPublishedMessages) {
  const PublicKey responder_public(std::span<const uint8_t, 32>(v_.at("init_remote_static").data(), 32));
  ASSERT_EQ(X25519::PublicFromPrivate(Key(v_.at("resp_static"))), responder_public);

  auto initiator = IKpsk2::Initiator(Params(), Key(v_.at("init_static")), responder_public);
  // Fixed before writing, because a random ephemeral would make message 1 differ on every run and
  // match no recording.
  initiator.SetEphemeral(Key(v_.at("init_ephemeral")));
  auto responder = IKpsk2::Responder(Params(), Key(v_.at("resp_static")));
  responder.SetEphemeral(Key(v_.at("resp_ephemeral")));

  Bytes msg1(Message1Size(Payload(0).size()));
  ASSERT_TRUE(initiator.WriteMessage1(Payload(0), msg1));
  EXPECT_EQ(ToHex(msg1), ToHex(Ciphertext(0)));

  Bytes payload1(Payload(0).size());
  // Reads the recorded bytes, not msg1, so the responder is judged apart from what the initiator
  // wrote.
  ASSERT_TRUE(responder.ReadMessage1(Ciphertext(0), payload1));
  EXPECT_EQ(payload1, Payload(0));
  EXPECT_EQ(responder.remote_static(), X25519::PublicFromPrivate(Key(v_.at("init_static"))));

  Bytes msg2(Message2Size(Payload(1).size()));
  ASSERT_TRUE(responder.WriteMessage2(Payload(1), msg2));
  EXPECT_EQ(ToHex(msg2), ToHex(Ciphertext(1)));

  Bytes payload2(Payload(1).size());
  ASSERT_TRUE(initiator.ReadMessage2(Ciphertext(1), payload2));
  EXPECT_EQ(payload2, Payload(1));

  EXPECT_EQ(ToHex(initiator.handshake_hash()), ToHex(v_.at("handshake_hash")));
  EXPECT_EQ(ToHex(responder.handshake_hash()), ToHex(v_.at("handshake_hash")));

  // Transport: initiator and responder take turns, each with its own counter.
  auto keys = initiator.Split();
  // Both sides return the keys in the same order, not as own send and receive, so index 0 is
  // initiator to responder on either side.
  auto responder_keys = responder.Split();
  EXPECT_EQ(keys[0], responder_keys[0]);
  EXPECT_EQ(keys[1], responder_keys[1]);
  uint64_t counters[2] = {0, 0};
  for (int i = 2; i < 6; ++i) {
    // Messages 2 and 4 use keys[0] with counters 0 and 1; messages 3 and 5 use keys[1] with the
    // same counters.
    const int direction = i % 2;  // 0: initiator sends
    Bytes sealed(Payload(i).size() + Aead::kTagSize);
    Aead::Seal(keys[direction], Aead::CounterNonce(counters[direction]++), Payload(i), {}, sealed);
    EXPECT_EQ(ToHex(sealed), ToHex(Ciphertext(i))) << "message " << i;
  }
}

TEST_F(CacophonyIKpsk2, TamperedMessagesAreRejected) {
  const PublicKey responder_public(std::span<const uint8_t, 32>(v_.at("init_remote_static").data(), 32));
  // Byte 0 lies in the ephemeral key, 40 in the encrypted static key (bytes 32 to 79), 90 and the
  // last one in the sealed payload and its tag.
  for (size_t at : {size_t{0}, size_t{40}, size_t{90}, Ciphertext(0).size() - 1}) {
    Bytes bad = Ciphertext(0);
    bad[at] ^= 1;
    auto responder = IKpsk2::Responder(Params(), Key(v_.at("resp_static")));
    Bytes payload(Payload(0).size());
    EXPECT_FALSE(responder.ReadMessage1(bad, payload)) << "byte " << at;
  }
  // A different prologue changes every key, so even the untouched message fails.
  auto other = Params();
  Bytes prologue = {1, 2, 3};
  other.prologue = prologue;
  auto responder = IKpsk2::Responder(other, Key(v_.at("resp_static")));
  Bytes payload(Payload(0).size());
  EXPECT_FALSE(responder.ReadMessage1(Ciphertext(0), payload));

  // A response that does not belong to this initiator's handshake fails too.
  auto initiator = IKpsk2::Initiator(Params(), Key(v_.at("init_static")), responder_public);
  Bytes msg1(Message1Size(Payload(0).size()));
  // The message is not delivered; writing it brings the initiator to the point where it can read a
  // response.
  ASSERT_TRUE(initiator.WriteMessage1(Payload(0), msg1));  // fresh random ephemeral
  Bytes payload2(Payload(1).size());
  EXPECT_FALSE(initiator.ReadMessage2(Ciphertext(1), payload2));
}

}  // namespace
}  // namespace kiv::mesh::wireguard::noise
