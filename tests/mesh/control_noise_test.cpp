/*
 * Runs the Noise handshake between a client and a server held in memory, then checks the record
 * cipher that follows it, the reader that cuts a byte stream back into records, and the connection
 * that writes records over loopback TCP. The initiator needs the server's public key, its
 * initiation goes to the accepting side, and the response goes back to finish the client. Both
 * ends then hold a session with a send and a receive cipher, and one end's send pairs with the
 * other's receive. The ciphers count records, so records must be opened in the order they were
 * sealed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/tcp.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/noise.h"
#include "mesh/control/noise_conn.h"
#include "mesh/crypto/aead.h"

namespace kiv::mesh {
namespace {

// Both ends of one finished handshake, plus the client's machine key and version as the server
// read them from the initiation.
struct Pair {
  NoiseSession client, server;
  crypto::PublicKey machine_seen;
  uint16_t version_seen = 0;
};

// Runs start, accept and finish with no socket between them. The client side is given only the
// public half of `server`, while the accepting side uses the private key and learns the machine
// key from the message itself.
Pair Handshake(uint16_t version, const crypto::SecretKey& machine, const crypto::SecretKey& server) {
  auto init = NoiseInitiator::Start(version, machine, PublicFromPrivate(server));
  EXPECT_TRUE(init);
  auto acc = NoiseAccept(init->Initiation(), server);
  EXPECT_TRUE(acc) << acc.error().message();
  auto client = init->Finish(acc->response);
  EXPECT_TRUE(client) << client.error().message();
  return Pair{std::move(*client), std::move(acc->session), acc->machine_key, acc->version};
}

TEST(NoiseHandshake, InitiationAndResponseHaveTheWireLayout) {
  auto machine = NewPrivateKey(), server = NewPrivateKey(), eph = NewPrivateKey();
  // A fixed ephemeral key makes bytes 5 to 36 predictable, so they can be compared below.
  auto init = NoiseInitiator::Start(116, machine, PublicFromPrivate(server), eph);
  ASSERT_TRUE(init);
  const auto& m = init->Initiation();
  // Five header bytes (version, type, length) and 96 of payload: a 32-byte ephemeral key, the
  // machine key sealed to 32 + 16 bytes, and a final 16-byte tag.
  ASSERT_EQ(m.size(), 101u);
  EXPECT_EQ(m[0], 0x00);  // version 116, big-endian
  EXPECT_EQ(m[1], 0x74);
  EXPECT_EQ(m[2], 0x01);  // initiation
  EXPECT_EQ(m[3], 0x00);  // payload length 96, big-endian
  EXPECT_EQ(m[4], 0x60);
  auto eph_pub = PublicFromPrivate(eph);
  EXPECT_EQ(std::memcmp(&m[5], eph_pub.bytes.data(), 32), 0);  // ephemeral in clear
  auto machine_pub = PublicFromPrivate(machine);
  // The machine key travels encrypted.
  EXPECT_NE(std::memcmp(&m[37], machine_pub.bytes.data(), 32), 0);

  auto acc = NoiseAccept(m, server);
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(acc->version, 116);
  EXPECT_EQ(acc->machine_key, machine_pub);
  // The response carries no version, so its header is 3 bytes. The length 0x0030 is 48: a 32-byte
  // ephemeral key and a 16-byte tag.
  ASSERT_EQ(acc->response.size(), 51u);
  EXPECT_EQ(acc->response[0], 0x02);
  EXPECT_EQ(acc->response[1], 0x00);
  EXPECT_EQ(acc->response[2], 0x30);
}

TEST(NoiseHandshake, TransportKeysPairUpAndCounterIsBigEndian) {
  auto machine = NewPrivateKey(), server = NewPrivateKey();
  Pair p = Handshake(116, machine, server);
  EXPECT_EQ(p.machine_seen, PublicFromPrivate(machine));
  // Three records each way: a little-endian counter would already fail on
  // the second one.
  for (int i = 0; i < 3; ++i) {
    std::string msg = "record " + std::to_string(i);
    std::vector<uint8_t> rec;
    ASSERT_FALSE(p.client.send.SealRecord(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), rec));
    ASSERT_EQ(rec[0], 0x04);
    // The length counts the ciphertext and its tag but not the header: "record 0" has 8
    // characters, so the field holds 24.
    ASSERT_EQ(size_t{rec[1]} << 8 | rec[2], msg.size() + 16);
    auto plain = p.server.receive.Open(std::span(rec).subspan(3));
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), msg);
    // SealRecord appends, so without this the old record would still sit in front of the new one.
    rec.clear();
    ASSERT_FALSE(p.server.send.SealRecord(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), rec));
    EXPECT_TRUE(p.client.receive.Open(std::span(rec).subspan(3))) << i;
  }
}

TEST(NoiseCipher, NonceIsFourZerosThenBigEndianCounter) {
  crypto::SecretKey key = NewPrivateKey();
  NoiseCipher cipher(key);
  std::vector<uint8_t> first, second;
  const uint8_t msg[] = {'h', 'i'};
  ASSERT_FALSE(cipher.SealRecord(msg, first));
  // The second record is the one to test: the first has counter 0, which looks the same in either
  // byte order.
  ASSERT_FALSE(cipher.SealRecord(msg, second));
  std::vector<uint8_t> out(2);
  auto sealed = std::span(second).subspan(3);
  crypto::Aead::Nonce be{};
  // Counter 1 in big-endian order ends up in the last of the 12 nonce bytes; in little-endian
  // order it would follow the four zeros, at index 4.
  be[11] = 1;
  EXPECT_TRUE(crypto::Aead::Open(key, be, sealed, {}, out));
  crypto::Aead::Nonce le{};
  le[4] = 1;
  EXPECT_FALSE(crypto::Aead::Open(key, le, sealed, {}, out));
}

TEST(NoiseHandshake, RejectsTamperingAndWrongKeys) {
  auto machine = NewPrivateKey(), server = NewPrivateKey(), other = NewPrivateKey();
  {
    auto init = NoiseInitiator::Start(116, machine, PublicFromPrivate(server));
    EXPECT_FALSE(NoiseAccept(init->Initiation(), other)) << "initiation for another server";
  }
  {
    auto init = NoiseInitiator::Start(116, machine, PublicFromPrivate(server));
    auto msg = init->Initiation();
    msg[1] = 0x75;  // the version is bound through the prologue
    EXPECT_FALSE(NoiseAccept(msg, server));
  }
  {
    auto init = NoiseInitiator::Start(116, machine, PublicFromPrivate(server));
    auto acc = NoiseAccept(init->Initiation(), server);
    ASSERT_TRUE(acc);
    auto resp = acc->response;
    resp[50] ^= 1;
    EXPECT_FALSE(init->Finish(resp));
    // Undoes the flip in the tag, so that the length byte, now 49, is the only difference left.
    resp[50] ^= 1;
    resp[2] = 0x31;
    EXPECT_FALSE(init->Finish(resp)) << "length field must be 48";
  }
  // One byte short of a full initiation.
  EXPECT_FALSE(NoiseAccept(std::vector<uint8_t>(100), server));
  // A low-order ephemeral point gives an all-zero DH result.
  auto init = NoiseInitiator::Start(116, machine, PublicFromPrivate(server));
  auto msg = init->Initiation();
  std::memset(&msg[5], 0, 32);
  EXPECT_FALSE(NoiseAccept(msg, server));
}

TEST(NoiseRecordReader, ReassemblesSplitRecordsAndRefusesBadOnes) {
  crypto::SecretKey key = NewPrivateKey();
  NoiseCipher tx(key), rx(key);
  std::vector<uint8_t> stream;
  const uint8_t a[] = {1, 2, 3};
  ASSERT_FALSE(tx.SealRecord(a, stream));
  ASSERT_FALSE(tx.SealRecord({}, stream));  // an empty record is just a tag
  NoiseRecordReader reader;
  std::vector<std::vector<uint8_t>> plains;
  // Feeding single bytes takes the reader through each partial state. Next fails for a bad record,
  // succeeds with nothing while one is incomplete, and succeeds with the sealed bytes once it is
  // whole.
  for (uint8_t b : stream) {
    reader.Feed(std::span(&b, 1));
    auto rec = reader.Next();
    ASSERT_TRUE(rec);
    if (*rec) plains.push_back(*rx.Open(**rec));
  }
  ASSERT_EQ(plains.size(), 2u);
  EXPECT_EQ(plains[0], std::vector<uint8_t>(a, a + 3));
  EXPECT_TRUE(plains[1].empty());

  // Each case is a bare header, so the refusal can't depend on the body. 0x0ffe is 4094, which
  // with the 3 header bytes makes 4097; a length of 5 can't hold the 16-byte tag.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"wrong type", {0x05, 0x00, 0x10}},
      {"over 4096 bytes", {0x04, 0x0f, 0xfe}},
      {"shorter than a tag", {0x04, 0x00, 0x05}},
  };
  for (const auto& c : bad) {
    NoiseRecordReader r;
    r.Feed(c.bytes);
    EXPECT_FALSE(r.Next()) << c.name;
  }
  NoiseRecordReader largest;
  largest.Feed(std::vector<uint8_t>{0x04, 0x0f, 0xfd});  // exactly 4096 with the header
  auto ok = largest.Next();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);  // valid, just incomplete
}

TEST(NoiseConn, LargeWritesSplitIntoRecordsAndReadBackWhole) {
  // Port 0 lets the system pick a free port, which the dialer then reads from Addr().
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  TcpDialer dialer;
  auto a = dialer.DialContext(Scope::Background().WithTimeout(std::chrono::seconds(5)), "tcp", (*listener)->Addr());
  ASSERT_TRUE(a);
  auto b = (*listener)->Accept(Scope::Background().WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(b);
  Pair p = Handshake(116, NewPrivateKey(), NewPrivateKey());
  NoiseConn client(std::move(*a), std::move(p.client));
  // The server side reads raw records to check their sizes.
  std::string payload(10000, 'x');
  // Varying bytes make a lost, repeated or swapped record show up in the final comparison, which a
  // constant fill would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Writing on its own thread lets the loop below drain the socket meanwhile; otherwise a write
  // larger than the socket buffers could block for good.
  std::thread writer([&] { ASSERT_TRUE(client.Write(payload.data(), payload.size())); });
  NoiseRecordReader reader;
  std::string got;
  size_t records = 0;
  while (got.size() < payload.size()) {
    uint8_t buf[4096];
    auto n = (*b)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    reader.Feed(std::span(buf, *n));
    // One read can end inside a record or finish more than one, so the reader is drained before
    // reading again.
    for (;;) {
      auto rec = reader.Next();
      ASSERT_TRUE(rec);
      if (!*rec) break;
      EXPECT_LE((*rec)->size() + 3, kNoiseMaxRecordSize);
      auto plain = p.server.receive.Open(**rec);
      ASSERT_TRUE(plain);
      got.append(plain->begin(), plain->end());
      ++records;
    }
  }
  writer.join();
  EXPECT_EQ(got, payload);
  // A full record has room for 4096 - 3 - 16 = 4077 bytes of plaintext, and 10000 - 2 * 4077
  // leaves 1846.
  EXPECT_EQ(records, 3u);  // 4077 + 4077 + 1846
}

}  // namespace
}  // namespace kiv::mesh
