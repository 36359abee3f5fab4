// Disco messages byte for byte against the inner payloads stock nodes produce
// (the examples of tailscale's disco_test.go), and how malformed input is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/crypto/key.h"
#include "mesh/disco/message.h"

namespace kiv::mesh::disco {
namespace {

// Spaces are only for reading; each two digits left give one byte, so "01 00" becomes two bytes
// and an empty string an empty vector. The output is sized beforehand because FromHex fills the
// buffer it is given.
std::vector<uint8_t> Bytes(std::string hex) {
  std::erase(hex, ' ');
  std::vector<uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(crypto::FromHex(hex, out)) << hex;
  return out;
}

// A text that does not parse is reported by name and yields a default AddrPort, so the test goes
// on instead of dereferencing an empty optional.
AddrPort Ep(const char* text) {
  auto a = AddrPort::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(AddrPort{});
}

// Twelve different bytes, so a shifted or reordered transaction id shows up in the comparison.
constexpr TxId kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Each byte set here has its own index as value, two near the start and two at the end, so a key
// written at the wrong offset or back to front does not match the expected bytes.
crypto::PublicKey SparseNodeKey() {
  crypto::PublicKey k;
  k.bytes[1] = 1;
  k.bytes[2] = 2;
  k.bytes[30] = 30;
  k.bytes[31] = 31;
  return k;
}

struct WireCase {
  const char* name;
  Message message;
  const char* hex;
};

class DiscoWireTest : public ::testing::TestWithParam<WireCase> {};

// Appends the message behind a three-byte prefix, cuts the prefix off and compares the rest as
// hex, which keeps a failure readable. The same bytes are then parsed and must give back an equal
// message, so encoder and parser are both held to the wire form.
TEST_P(DiscoWireTest, EncodesToStockBytesAndParsesBack) {
  const auto& c = GetParam();
  std::vector<uint8_t> out = {'f', 'o', 'o'};
  AppendMessage(c.message, out);  // appends, never overwrites
  ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), (std::vector<uint8_t>{'f', 'o', 'o'}));
  std::vector<uint8_t> inner(out.begin() + 3, out.end());
  EXPECT_EQ(crypto::ToHex(inner), crypto::ToHex(Bytes(c.hex)));
  auto back = ParseMessage(inner);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c.message);
}

// A message starts with a type and a version byte. An endpoint takes 18 bytes: a 16-byte address,
// IPv4 in its ::ffff: form, then the port with the high byte first. So 1234 ends a pong as 04 d2,
// and 567 in a CallMeMaybe is 02 37. The case names become test names, where gtest takes only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    StockExamples, DiscoWireTest,
    ::testing::Values(
        WireCase{"ping", Ping{kTx, {}, 0}, "01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c"},
        WireCase{"ping_with_nodekey_src", Ping{kTx, SparseNodeKey(), 0},
                 "01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00 00 00 1e 1f"},
        WireCase{"ping_with_padding", Ping{kTx, {}, 3}, "01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 00"},
        WireCase{"ping_with_padding_and_nodekey_src", Ping{kTx, SparseNodeKey(), 3},
                 "01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 00 00 00 00 00 00 00 00 00 00 1e 1f 00 00 00"},
        WireCase{"pong", Pong{kTx, Ep("2.3.4.5:1234")},
                 "02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 00 00 00 00 00 00 00 00 ff ff 02 03 04 05 04 d2"},
        WireCase{"pongv6", Pong{kTx, Ep("[fed0::12]:6666")},
                 "02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c fe d0 00 00 00 00 00 00 00 00 00 00 00 00 00 12 1a 0a"},
        WireCase{"call_me_maybe", CallMeMaybe{}, "03 00"},
        WireCase{"call_me_maybe_endpoints", CallMeMaybe{{Ep("1.2.3.4:567"), Ep("[2001::3456]:789")}},
                 "03 00 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 02 37 20 01 00 00 00 00 00 00 00 00 00 00 "
                 "00 00 34 56 03 15"},
        WireCase{"pong_over_derp", Pong{kTx, DerpMagicAddr(999)},
                 "02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 00 00 00 00 00 00 00 00 ff ff 7f 03 03 28 03 e7"}),
    [](const auto& info) { return std::string(info.param.name); });

// With 32 or more bytes of padding and no key, the encoder has to write the empty key as well.
// Otherwise the parser would take the first 32 of the 40 padding bytes for a key and report a
// padding of 8.
TEST(DiscoMessageTest, LongPaddingWithoutNodeKeyKeepsItsLength) {
  Ping ping{kTx, {}, 40};
  auto bytes = EncodeMessage(ping);
  EXPECT_EQ(bytes.size(), 2u + 12u + 32u + 40u);
  auto back = ParseMessage(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Ping>(*back), ping);
}

// The short inputs each lack one byte: the ping has 11 of its 12 transaction bytes, the pong and
// the CallMeMaybe 17 of the 18 bytes of an endpoint. A CallMeMaybe may hold several endpoints, so
// its length is checked as a multiple of 18.
TEST(DiscoMessageTest, RejectsShortAndUnknownMessages) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "disco message too short"},
      {"01", "disco message too short"},
      {"01 00 01 02 03 04 05 06 07 08 09 0a 0b", "ping too short"},
      {"02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 00 00 00 00 00 00 00 00 ff ff 02 03 04 05 04",
       "pong too short"},
      {"03 00 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 02",
       "call-me-maybe length is not a whole number of "
       "endpoints"},
      {"00 00", "unsupported disco message type 0x00"},
      // The peer-relay messages of stock nodes are not spoken here.
      {"04 00 00 00 00 00", "unsupported disco message type 0x04"},
      {"07 00", "unsupported disco message type 0x07"},
      {"ff 00", "unsupported disco message type 0xff"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(Bytes(c.hex));
    // Has to stop the test here, since the error is read on the next line and exists only if
    // parsing failed.
    ASSERT_FALSE(m) << c.hex;
    EXPECT_EQ(m.error().message(), c.error) << c.hex;
  }
}

TEST(DiscoMessageTest, ReadsLeniencyOfStockNodes) {
  // Bytes after a Pong are ignored, and a later version is read the same.
  auto pong =
      ParseMessage(Bytes("02 07 01 02 03 04 05 06 07 08 09 0a 0b 0c 00 00 00 00 00 00 00 00 00 00 ff ff "
                         "02 03 04 05 04 d2 aa bb"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<Pong>(*pong), (Pong{kTx, Ep("2.3.4.5:1234")}));
  // Fewer than 32 bytes after the tx id are padding, not a node key.
  auto ping = ParseMessage(Bytes("01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c" + std::string(31 * 2, '0')));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::get<Ping>(*ping).node_key.IsZero());
  // 62 hex digits make 31 bytes, one short of a key, so they count as padding in full.
  EXPECT_EQ(std::get<Ping>(*ping).padding, 31u);
  // A CallMeMaybe of an unknown version cannot be read: no endpoints.
  auto cmm = ParseMessage(Bytes("03 01 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 02 37"));
  ASSERT_TRUE(cmm);
  EXPECT_TRUE(std::get<CallMeMaybe>(*cmm).endpoints.empty());
}

TEST(DiscoAddrPortTest, ParsesAndPrintsEndpoints) {
  EXPECT_EQ(Ep("10.1.0.2:41641").ToString(), "10.1.0.2:41641");
  EXPECT_EQ(Ep("[fd00::1]:7").ToString(), "[fd00::1]:7");
  // An IPv4-mapped IPv6 address is reduced to plain IPv4 on parsing. Without that, one endpoint
  // could appear under two unequal values.
  EXPECT_EQ(Ep("[::ffff:1.2.3.4]:5"), Ep("1.2.3.4:5"));  // one spelling per endpoint
  // The port is required, must fit 16 bits and must end the text. IPv6 needs brackets, IPv4 must
  // not have them, and host names are not resolved.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "fd00::1:5", "[fd00::1]5",
                          "[1.2.3.4]:5", "host:80", "1.2.3.4:5x"}) {
    EXPECT_FALSE(AddrPort::Parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Ep("[fe80::1]:1").IsV6LinkLocal());
  EXPECT_FALSE(Ep("[fd00::1]:1").IsV6LinkLocal());
}

}  // namespace
}  // namespace kiv::mesh::disco
