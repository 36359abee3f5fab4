/*
 * Checks the hash, key agreement, cipher, key derivation and key text code against vectors from
 * the test data file, and adds properties that need no vectors, such as both sides of a key
 * agreement reaching the same secret. Vector tests load the records of one kind, turn their bytes
 * into typed keys where needed, and compare results mostly as hex. They assert the number of
 * records first, because the loader returns an empty list for an unreadable file and a loop over
 * nothing would pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_vectors.h"
#include "mesh/crypto/aead.h"
#include "mesh/crypto/blake2s.h"
#include "mesh/crypto/hkdf.h"
#include "mesh/crypto/key.h"
#include "mesh/crypto/x25519.h"

namespace kiv::mesh::crypto {
namespace {

using testing::LoadVectors;
using Bytes = std::vector<uint8_t>;

// Precondition: `b` holds exactly kKeySize bytes, since the span takes its length from its type
// and not from the vector.
SecretKey Key(const Bytes& b) {
  EXPECT_EQ(b.size(), kKeySize);
  return SecretKey(std::span<const uint8_t, kKeySize>(b.data(), kKeySize));
}
PublicKey Pub(const Bytes& b) {
  EXPECT_EQ(b.size(), kKeySize);
  return PublicKey(std::span<const uint8_t, kKeySize>(b.data(), kKeySize));
}
std::string Hex(std::span<const uint8_t> b) { return ToHex(b); }

TEST(Blake2sTest, PublishedVectors) {
  auto vectors = LoadVectors("blake2s");
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    // The size is itself a hex field, so its single byte is the digest length: "20" gives 32.
    const size_t out_size = v.at("out_size").at(0);
    const Bytes& key = v.at("key");
    const Bytes& in = v.at("in");
    Bytes one_shot(out_size), split(out_size);
    {
      // An empty key field means the unkeyed hash, which has its own constructor.
      Blake2s h = key.empty() ? Blake2s(out_size) : Blake2s(out_size, key);
      h.Update(in).Final(one_shot);
    }
    {
      // Byte by byte must give the same digest as one call.
      Blake2s h = key.empty() ? Blake2s(out_size) : Blake2s(out_size, key);
      for (uint8_t b : in) h.Update(std::span(&b, 1));
      h.Final(split);
    }
    EXPECT_EQ(Hex(one_shot), Hex(v.at("out"))) << "in=" << Hex(in);
    EXPECT_EQ(Hex(split), Hex(v.at("out")));
    // The one-call helpers have fixed shapes, so each is compared only with vectors that match it.
    if (key.empty() && out_size == 32) {
      EXPECT_EQ(Hex(Blake2s::Hash(in)), Hex(v.at("out")));
    }
    // BLAKE2s mixes the digest length into its starting state, so a 16-byte digest is not the
    // front half of a 32-byte one and needs its own vector.
    if (!key.empty() && out_size == 16) {
      EXPECT_EQ(Hex(Blake2s::Mac16(key, in)), Hex(v.at("out")));
    }
    if (!key.empty() && out_size == 32) {
      EXPECT_EQ(Hex(Blake2s::Keyed(key, in)), Hex(v.at("out")));
    }
  }
}

TEST(Blake2sTest, HashOfPartsEqualsHashOfConcatenation) {
  // Together the parts are 103 bytes, so the joined input crosses BLAKE2s's 64-byte block
  // boundary.
  const Bytes a = {1, 2, 3}, b(100, 7);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(Blake2s::Hash({a, b}), Blake2s::Hash(ab));
}

TEST(X25519Test, PublishedScalarMultiplications) {
  auto vectors = LoadVectors("x25519");
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    // The RFC's scalars are unclamped; X25519 clamps internally.
    auto out = X25519::Dh(Key(v.at("scalar")), Pub(v.at("u")));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Hex(out->span()), Hex(v.at("out")));
  }
}

TEST(X25519Test, AliceAndBobAgree) {
  auto vectors = LoadVectors("x25519dh");
  ASSERT_EQ(vectors.size(), 1u);
  const auto& v = vectors[0];
  EXPECT_EQ(X25519::PublicFromPrivate(Key(v.at("alice_private"))), Pub(v.at("alice_public")));
  EXPECT_EQ(X25519::PublicFromPrivate(Key(v.at("bob_private"))), Pub(v.at("bob_public")));
  auto ab = X25519::Dh(Key(v.at("alice_private")), Pub(v.at("bob_public")));
  auto ba = X25519::Dh(Key(v.at("bob_private")), Pub(v.at("alice_public")));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(Hex(ab->span()), Hex(v.at("shared")));
  EXPECT_EQ(Hex(ba->span()), Hex(v.at("shared")));
}

TEST(X25519Test, LowOrderPeerKeysAreRefused) {
  auto self = X25519::GeneratePrivate();
  // The points with u = 0 and u = 1 (little-endian, hence the first byte) have low order and give
  // an all-zero shared secret whatever the private key is. Dh reports that as an empty result.
  PublicKey zero, one;
  one.bytes[0] = 1;
  EXPECT_FALSE(X25519::Dh(self, zero).has_value());
  EXPECT_FALSE(X25519::Dh(self, one).has_value());
}

TEST(X25519Test, GeneratedKeysAreClampedAndAgree) {
  auto a = X25519::Generate(), b = X25519::Generate();
  // Clamping clears the low three bits of the first byte; in the last byte it clears bit 7 and
  // sets bit 6, so the mask 0xc0 leaves 0x40.
  EXPECT_EQ(a.private_key.data()[0] & 7, 0);
  EXPECT_EQ(a.private_key.data()[31] & 0xc0, 0x40);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(*X25519::Dh(a.private_key, b.public_key), *X25519::Dh(b.private_key, a.public_key));
}

// Runs one vector through sealing and opening, with separate buffers and in place, and then
// through altered inputs that must fail. The nonce length comes from the cipher type, which lets
// both variants share the code.
template <class Cipher>
void CheckAeadVector(const char* kind) {
  auto vectors = LoadVectors(kind);
  ASSERT_EQ(vectors.size(), 1u);
  const auto& v = vectors[0];
  typename Cipher::Nonce nonce;
  // Must hold before the copy below, which would otherwise run past the fixed-size nonce array.
  ASSERT_EQ(v.at("nonce").size(), nonce.size());
  std::copy(v.at("nonce").begin(), v.at("nonce").end(), nonce.begin());
  const SecretKey key = Key(v.at("key"));
  const Bytes &plain = v.at("plain"), &aad = v.at("aad"), &sealed = v.at("sealed");

  Bytes out(plain.size() + Cipher::kTagSize);
  Cipher::Seal(key, nonce, plain, aad, out);
  EXPECT_EQ(Hex(out), Hex(sealed));

  // In place: the plaintext buffer becomes the sealed text.
  Bytes buf = plain;
  // The buffer grows before the spans are taken, since a resize can move the storage and leave
  // them dangling.
  buf.resize(plain.size() + Cipher::kTagSize);
  Cipher::Seal(key, nonce, std::span(buf).first(plain.size()), aad, buf);
  EXPECT_EQ(Hex(buf), Hex(sealed));
  // Opening in place writes the plaintext over the start of the sealed text, so only the first
  // plain.size() bytes are compared.
  ASSERT_TRUE(Cipher::Open(key, nonce, buf, aad, std::span(buf).first(plain.size())));
  EXPECT_EQ(Hex(std::span(buf).first(plain.size())), Hex(plain));

  Bytes opened(plain.size());
  ASSERT_TRUE(Cipher::Open(key, nonce, sealed, aad, opened));
  EXPECT_EQ(opened, plain);

  // Any change to the text, tag, associated data, nonce or key is caught.
  for (size_t at : {size_t{0}, plain.size() / 2, sealed.size() - 1}) {
    // A fresh copy each round keeps the changes apart. The last position falls in the tag, the
    // others in the text.
    Bytes bad = sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(Cipher::Open(key, nonce, bad, aad, opened)) << "byte " << at;
  }
  Bytes bad_aad = aad;
  bad_aad[0] ^= 0x80;
  EXPECT_FALSE(Cipher::Open(key, nonce, sealed, bad_aad, opened));
  auto bad_nonce = nonce;
  bad_nonce[nonce.size() - 1] ^= 1;
  EXPECT_FALSE(Cipher::Open(key, bad_nonce, sealed, aad, opened));
  SecretKey bad_key = key;
  bad_key.data()[0] ^= 1;
  EXPECT_FALSE(Cipher::Open(bad_key, nonce, sealed, aad, opened));
  // One byte less than a tag can't be a sealed message, not even an empty one.
  Bytes tag_only(Cipher::kTagSize - 1);
  Bytes none;
  EXPECT_FALSE(Cipher::Open(key, nonce, tag_only, aad, none));
}

TEST(AeadTest, ChaCha20Poly1305PublishedVector) { CheckAeadVector<Aead>("aead"); }
TEST(AeadTest, XChaCha20Poly1305PublishedVector) { CheckAeadVector<XAead>("xaead"); }

TEST(AeadTest, CounterNoncesPutTheCounterAfterFourZeroBytes) {
  // Eight different byte values make the order visible. WireGuard's transport uses the
  // little-endian form, while NoiseCipher needs the big-endian one.
  EXPECT_EQ(Hex(Aead::CounterNonce(0x0102030405060708)), "000000000807060504030201");
  EXPECT_EQ(Hex(Aead::CounterNonceBigEndian(0x0102030405060708)), "000000000102030405060708");
}

TEST(AeadTest, EmptyPlaintextSealsToATag) {
  SecretKey key;
  Bytes out(Aead::kTagSize);
  Aead::Seal(key, Aead::CounterNonce(7), {}, {}, out);
  Bytes none;
  EXPECT_TRUE(Aead::Open(key, Aead::CounterNonce(7), out, {}, none));
  // With no plaintext the tag still depends on the nonce, so a tag made for counter 7 fails for
  // counter 8.
  EXPECT_FALSE(Aead::Open(key, Aead::CounterNonce(8), out, {}, none));
}

TEST(HkdfTest, WireGuardKdfVectors) {
  auto vectors = LoadVectors("kdf");
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    const Bytes &key = v.at("key"), &input = v.at("input");
    // Each HKDF output depends only on the ones before it, so the shorter forms must equal the
    // first outputs of Kdf3.
    auto t3 = Hkdf::Kdf3(key, input);
    auto t2 = Hkdf::Kdf2(key, input);
    auto t1 = Hkdf::Kdf1(key, input);
    EXPECT_EQ(Hex(t3[0].span()), Hex(v.at("t1")));
    EXPECT_EQ(Hex(t3[1].span()), Hex(v.at("t2")));
    EXPECT_EQ(Hex(t3[2].span()), Hex(v.at("t3")));
    EXPECT_EQ(t2[0], t3[0]);
    EXPECT_EQ(t2[1], t3[1]);
    EXPECT_EQ(t1, t3[0]);
  }
}

TEST(HmacBlake2sTest, LongKeysAreHashedFirst) {
  // RFC 2104: a key longer than the block equals its hash used as the key.
  Bytes long_key(100, 0x42);
  auto digest = Blake2s::Hash(long_key);
  Bytes data = {1, 2, 3};
  EXPECT_EQ(HmacBlake2s::Mac(long_key, data), HmacBlake2s::Mac(digest, data));
  // A 64-byte key fills the block and is used as it is. A 63-byte key is padded with one zero
  // byte, so the two differ in the last position.
  EXPECT_FALSE(HmacBlake2s::Mac(Bytes(64, 0x42), data) == HmacBlake2s::Mac(Bytes(63, 0x42), data));
}

TEST(KeyTest, HexRoundTripAndRejects) {
  auto pair = X25519::Generate();
  auto parsed = PublicKey::FromHex(pair.public_key.Hex());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, pair.public_key);
  // A key is 64 hex digits: one too few, one too many, the right length with a non-hex digit, and
  // nothing at all.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(PublicKey::FromHex(bad).has_value()) << bad;
  }
  EXPECT_TRUE(PublicKey::FromHex(std::string(64, 'F')).has_value());
}

TEST(KeyTest, ConstantTimeEqualAndClear) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // Inputs of different length are unequal even when one is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual(a, d));
  SecretKey k = X25519::GeneratePrivate();
  // Shows that the key held something, so the later check proves that Clear wiped it.
  EXPECT_FALSE(k.IsZero());
  k.Clear();
  EXPECT_TRUE(k.IsZero());
}

}  // namespace
}  // namespace kiv::mesh::crypto
