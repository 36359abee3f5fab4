// DERP wire format, sealed login messages, DERP map reading, and the
// client's login and receive path over a scripted stream.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mesh/derp/client.h"
#include "mesh/derp/derp_map.h"
#include "mesh/derp/derp_transport.h"
#include "mesh/derp/frame.h"
#include "mesh/derp/handshake.h"

namespace kiv::mesh::derp {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A key of one repeated byte, so that keys with different fills are easy to tell apart in a
// failure.
Key KeyOf(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// Encodes one frame per case into a single stream, then decodes that stream in pieces of several
// sizes and expects the same frames each time.
TEST(DerpFrameTest, EveryFrameTypeSurvivesEncodeAndDecodeInAnySplit) {
  struct Case {
    FrameType type;
    std::vector<uint8_t> payload;
  };
  // The decoder splits on the header alone, so filler payloads will do even where a real one would
  // be sealed, and an unknown type must come through like the rest.
  std::vector<Case> cases = {
      {FrameType::kServerKey, ServerKeyPayload(KeyOf(7))},
      {FrameType::kClientInfo, std::vector<uint8_t>(104, 0x42)},
      {FrameType::kServerInfo, std::vector<uint8_t>(24 + 16 + 13, 0x17)},
      {FrameType::kSendPacket, EncodeKeyedFrame(FrameType::kSendPacket, KeyOf(1), Bytes("wg"))},
      {FrameType::kRecvPacket, std::vector<uint8_t>(32 + 1400, 0xee)},
      {FrameType::kKeepAlive, {}},
      {FrameType::kNotePreferred, {1}},
      {FrameType::kPeerGone, PeerGonePayload(KeyOf(3), PeerGoneReason::kNotHere)},
      {FrameType::kPeerPresent, std::vector<uint8_t>(32 + 16 + 2 + 1, 9)},
      {FrameType::kPing, {1, 2, 3, 4, 5, 6, 7, 8}},
      {FrameType::kPong, {8, 7, 6, 5, 4, 3, 2, 1}},
      {FrameType::kHealth, Bytes("overloaded")},
      {FrameType::kRestarting, {0, 0, 3, 232, 0, 0, 19, 136}},
      {static_cast<FrameType>(0x7f), Bytes("from the future")},
  };
  std::vector<uint8_t> stream;
  for (const auto& c : cases) {
    auto f = EncodeFrame(c.type, c.payload);
    ASSERT_EQ(f.size(), kFrameHeaderLen + c.payload.size());
    EXPECT_EQ(f[0], static_cast<uint8_t>(c.type));
    // The header is the type byte and a big-endian length that doesn't count the header itself:
    // the 1432-byte packet payload is written as 00 00 05 98.
    uint32_t len = (uint32_t{f[1]} << 24) | (uint32_t{f[2]} << 16) | (uint32_t{f[3]} << 8) | f[4];
    EXPECT_EQ(len, c.payload.size());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Size 1 cuts inside each header, 5 is exactly one header, 3 drifts across the boundaries, and
  // the last size delivers the whole stream at once.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder d;
    std::vector<Frame> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      d.Feed(std::span(stream).subspan(off, std::min(chunk, stream.size() - off)));
      // A chunk can complete several frames or none, so frames are taken out until Next succeeds
      // with nothing. That outcome means "need more bytes" and is distinct from an error.
      for (;;) {
        auto next = d.Next();
        ASSERT_TRUE(next.ok()) << next.error().message();
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i].type, cases[i].type);
      EXPECT_EQ(got[i].payload, cases[i].payload);
    }
    // Leftover bytes would mean that the decoder and the encoder disagree about where the last
    // frame ends.
    EXPECT_EQ(d.Buffered(), 0u);
  }
}

TEST(DerpFrameTest, LengthAboveTheLimitIsAnErrorAndAtTheLimitIsNot) {
  // The limit applies to the payload and not to the whole frame: 100 payload bytes plus the header
  // still pass.
  FrameDecoder d(100);
  auto ok = EncodeFrame(FrameType::kRecvPacket, std::vector<uint8_t>(100, 1));
  d.Feed(ok);
  auto first = d.Next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());

  // Rejected from the header alone, before the payload could arrive.
  d.Feed(std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00, 101});
  auto second = d.Next();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("too long"), std::string::npos);

  // The default limit must also refuse the largest length the field can hold, with only the header
  // present.
  FrameDecoder def;
  def.Feed(std::vector<uint8_t>{0x05, 0xff, 0xff, 0xff, 0xff});
  EXPECT_FALSE(def.Next().ok());
}

TEST(DerpFrameTest, ParsersCheckTheLengthsEachTypeNeeds) {
  // A server key payload is an 8-byte magic and a 32-byte key, so 39 bytes is one short.
  EXPECT_FALSE(ParseServerKey(std::vector<uint8_t>(39, 0)).ok());
  auto wrong_magic = ServerKeyPayload(KeyOf(1));
  wrong_magic[0] ^= 1;
  EXPECT_FALSE(ParseServerKey(wrong_magic).ok());
  auto longer = ServerKeyPayload(KeyOf(9));
  longer.push_back(0);  // future versions may append fields
  ASSERT_TRUE(ParseServerKey(longer).ok());
  EXPECT_EQ(*ParseServerKey(longer), KeyOf(9));

  // The sender or receiver key takes the first 32 bytes. Exactly 32 is a valid packet with no
  // data, 31 is an error, and kMaxPacketSize limits only the data after the key.
  EXPECT_FALSE(ParseKeyedPacket(std::vector<uint8_t>(31, 0)).ok());
  auto empty_packet = ParseKeyedPacket(std::vector<uint8_t>(32, 5));
  ASSERT_TRUE(empty_packet.ok());
  EXPECT_EQ(empty_packet->key, KeyOf(5));
  EXPECT_TRUE(empty_packet->data.empty());
  EXPECT_FALSE(ParseKeyedPacket(std::vector<uint8_t>(32 + kMaxPacketSize + 1, 0)).ok());

  // The reason is an optional byte after the key. A payload that stops at 32 bytes is read as a
  // plain disconnect.
  auto gone_old = ParsePeerGone(std::vector<uint8_t>(32, 4));
  ASSERT_TRUE(gone_old.ok());
  EXPECT_EQ(gone_old->reason, PeerGoneReason::kDisconnected);
  auto gone_new = ParsePeerGone(PeerGonePayload(KeyOf(4), PeerGoneReason::kNotHere));
  ASSERT_TRUE(gone_new.ok());
  EXPECT_EQ(gone_new->peer, KeyOf(4));
  EXPECT_EQ(gone_new->reason, PeerGoneReason::kNotHere);
  EXPECT_FALSE(ParsePeerGone(std::vector<uint8_t>(31, 0)).ok());

  EXPECT_FALSE(ParsePingData(std::vector<uint8_t>(7, 0)).ok());
  // This payload must be exactly one byte, so both an empty and a two-byte one are refused, unlike
  // the server key, which may grow.
  EXPECT_FALSE(ParseNotePreferred({}).ok());
  EXPECT_FALSE(ParseNotePreferred(std::vector<uint8_t>{1, 0}).ok());
  EXPECT_EQ(*ParseNotePreferred(std::vector<uint8_t>{1}), true);
  // Two big-endian 32-bit millisecond counts: 3 * 256 + 232 = 1000 and 19 * 256 + 136 = 5000.
  auto r = ParseRestarting(std::vector<uint8_t>{0, 0, 3, 232, 0, 0, 19, 136});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reconnect_in_ms, 1000u);
  EXPECT_EQ(r->try_for_ms, 5000u);
  EXPECT_FALSE(ParseRestarting(std::vector<uint8_t>(7, 0)).ok());
}

TEST(DerpFrameTest, DiscoIsRecognisedByMagicAndMinimumLength) {
  std::vector<uint8_t> disco = {0x54, 0x53, 0xF0, 0x9F, 0x92, 0xAC};
  // The minimum is the 6-byte magic, a 32-byte sender key and a 24-byte nonce, 62 in all, so 61
  // bytes fail even with the right magic.
  disco.resize(62, 0);
  EXPECT_TRUE(LooksLikeDisco(disco));
  EXPECT_FALSE(LooksLikeDisco(std::span(disco).first(61)));
  // A WireGuard handshake initiation has type 1 and 148 bytes. It is long enough, so only the
  // magic tells it apart.
  std::vector<uint8_t> wg(148, 0);
  wg[0] = 1;
  EXPECT_FALSE(LooksLikeDisco(wg));
}

TEST(DerpHandshakeTest, ClientInfoOpensOnlyWithTheServerKeyAndIntact) {
  auto client = PrivateKey::Generate();
  auto server = PrivateKey::Generate();
  // Sealed with the client's private key towards the server's public key. The server needs only
  // its own private key to open it, because the client's public key travels in front.
  auto sealed = SealClientInfo(client, server.Public(), ClientInfo{});
  ASSERT_TRUE(sealed.ok());
  // key || nonce || tag || {"CanAckPings":true,"version":2}
  EXPECT_EQ(sealed->size(), 32u + 24 + 16 + 32);

  auto opened = OpenClientInfo(server, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->client_key, client.Public());
  EXPECT_EQ(opened->info.version, 2);
  EXPECT_TRUE(opened->info.can_ack_pings);

  EXPECT_FALSE(OpenClientInfo(PrivateKey::Generate(), *sealed).ok());
  auto tampered = *sealed;
  // The last byte belongs to the encrypted JSON, which the tag covers.
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenClientInfo(server, tampered).ok());
  // Claiming someone else's key fails: the box was made with ours.
  auto impostor = *sealed;
  impostor[0] ^= 1;
  EXPECT_FALSE(OpenClientInfo(server, impostor).ok());
  // One byte less than key and nonce together (32 + 24), so there is no box to open.
  EXPECT_FALSE(OpenClientInfo(server, std::span(*sealed).first(55)).ok());
}

TEST(DerpHandshakeTest, ServerInfoCarriesTheTokenBucket) {
  auto client = PrivateKey::Generate();
  auto server = PrivateKey::Generate();
  ServerInfo in;
  in.token_bucket_bytes_per_second = 1000000;
  in.token_bucket_bytes_burst = 65536;
  auto sealed = SealServerInfo(server, client.Public(), in);
  ASSERT_TRUE(sealed.ok());
  // Here the caller supplies the sender's key, so the client accepts only info sealed by the
  // server it expects; the last check tries another server's key.
  auto out = OpenServerInfo(client, server.Public(), *sealed);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The test leaves the version alone, so the 2 is filled in without the caller's help.
  EXPECT_EQ(out->version, 2);
  EXPECT_EQ(out->token_bucket_bytes_per_second, 1000000);
  EXPECT_EQ(out->token_bucket_bytes_burst, 65536);
  EXPECT_FALSE(OpenServerInfo(client, PrivateKey::Generate().Public(), *sealed).ok());
}

TEST(DerpMapTest, ReadsHeadscaleShapeAndWritesItBack) {
  auto map = ParseDerpMapText(
      R"({"Regions":{"999":{"RegionID":999,"RegionCode":"headscale","RegionName":"Headscale Embedded DERP",
          "Nodes":[{"Name":"999","RegionID":999,"HostName":"hs.example.com","IPv4":"198.51.100.1",
                    "IPv6":"2001:db8::1","STUNPort":3478,"DERPPort":443,"CanPort80":true}]},
          "1":{"RegionCode":"nyc","Nodes":[{"Name":"1a","HostName":"derp1.example","STUNOnly":true},
                                            {"Name":"1b","HostName":"derp1b.example","InsecureForTests":true,
                                             "CertName":"sha256-raw:00ff"}]},
          "2":null},"OmitDefaultRegions":false})");
  ASSERT_TRUE(map.ok()) << map.error().message();
  // The input names three regions, but "2" is null and is dropped without failing the map.
  ASSERT_EQ(map->regions.size(), 2u);
  const DerpRegion* hs = map->Find(999);
  ASSERT_NE(hs, nullptr);
  ASSERT_EQ(hs->nodes.size(), 1u);
  EXPECT_EQ(hs->nodes[0].host_name, "hs.example.com");
  EXPECT_EQ(hs->nodes[0].ipv4, "198.51.100.1");
  EXPECT_EQ(hs->nodes[0].derp_port, 443);
  EXPECT_TRUE(hs->nodes[0].can_port80);
  const DerpRegion* nyc = map->Find(1);
  ASSERT_NE(nyc, nullptr);
  EXPECT_EQ(nyc->region_id, 1);  // taken from the key when the body omits it
  ASSERT_EQ(nyc->nodes.size(), 2u);
  EXPECT_TRUE(nyc->nodes[0].stun_only);
  // A node that omits its region takes the ID of the region that holds it.
  EXPECT_EQ(nyc->nodes[1].region_id, 1);
  EXPECT_TRUE(nyc->nodes[1].insecure_for_tests);
  EXPECT_EQ(nyc->nodes[1].cert_name, "sha256-raw:00ff");

  auto again = ParseDerpMap(DerpMapToJson(*map));
  ASSERT_TRUE(again.ok());
  // Compares the written forms, so a field that is written but not read back would show up as a
  // difference.
  EXPECT_EQ(DerpMapToJson(*again), DerpMapToJson(*map));
  // The top level must be an object, and region keys must be numbers.
  EXPECT_FALSE(ParseDerpMapText("[1]").ok());
  EXPECT_FALSE(ParseDerpMapText(R"({"Regions":{"x":{"Nodes":[]}}})").ok());
  // An ID beyond 64 signed bits is refused, not wrapped round to -1.
  EXPECT_FALSE(ParseDerpMapText(R"({"Regions":{"1":{"RegionID":18446744073709551615}}})").ok());
}

TEST(DerpTransportTest, EndpointTextNamesARegion) {
  EXPECT_EQ(DerpTransport::Endpoint(999), "derp:999");
  struct Case {
    std::string text;
    std::optional<int> region;
  };
  // The prefix is case-sensitive, the number must be at least 1, and it must run to the end of the
  // text: "derp:12x" is refused instead of being read as 12.
  for (const Case& c : std::vector<Case>{{"derp:1", 1},
                                         {"derp:999", 999},
                                         {"derp:0", std::nullopt},
                                         {"derp:-3", std::nullopt},
                                         {"derp:12x", std::nullopt},
                                         {"derp:", std::nullopt},
                                         {"udp:127.0.0.1:41641", std::nullopt},
                                         {"DERP:1", std::nullopt}}) {
    EXPECT_EQ(DerpTransport::ParseEndpoint(c.text), c.region) << c.text;
  }
}

// A stream whose reads are scripted and whose writes are recorded.
class ScriptedConn : public Conn {
 public:
  // Each entry is the most that one Read returns, even into a larger buffer, so a test decides
  // exactly where the stream is split. Entries should not be empty, since that would produce a
  // read of zero bytes.
  std::deque<std::vector<uint8_t>> reads;
  std::vector<uint8_t> written;
  Result<size_t> Read(void* buf, size_t n) override {
    // A used-up script reports the end of the stream instead of waiting, so a client that wants
    // more data fails at once and doesn't hang the test.
    if (reads.empty()) return Eof();
    auto& front = reads.front();
    size_t k = std::min(n, front.size());
    std::memcpy(buf, front.data(), k);
    // What didn't fit stays at the front for the next call: a 30-byte entry read with room for 10
    // leaves 20.
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(k));
    if (front.empty()) reads.pop_front();
    return k;
  }
  Result<size_t> Write(const void* buf, size_t n) override {
    auto* p = static_cast<const uint8_t*>(buf);
    written.insert(written.end(), p, p + n);
    return n;
  }
  // Deadlines can be ignored because nothing in this class blocks.
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  Error Close() override { return {}; }
  Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }
};

// Plays the server's side of a login from prepared bytes. The test holds the server's private key,
// so it can both produce valid sealed frames and open what the client wrote.
class DerpClientScriptTest : public ::testing::Test {
 protected:
  PrivateKey server_ = PrivateKey::Generate();
  // The initializer runs for each test object, so each test logs in with a fresh client key.
  ClientOptions opts_ = [] {
    ClientOptions o;
    o.private_key = PrivateKey::Generate();
    return o;
  }();

  // The upgrade response and the first frame are joined without a gap. The client must keep the
  // bytes it has read past the blank line and hand them to its frame decoder.
  std::vector<uint8_t> Greeting() {
    auto r = Bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
    auto k = EncodeFrame(FrameType::kServerKey, ServerKeyPayload(server_.Public()));
    r.insert(r.end(), k.begin(), k.end());
    return r;
  }
  std::vector<uint8_t> ServerInfoFrame() {
    // Sealed for the key in opts_, so a login with other options could not open it.
    return EncodeFrame(FrameType::kServerInfo, *SealServerInfo(server_, opts_.private_key.Public(), ServerInfo{}));
  }
};

TEST_F(DerpClientScriptTest, LogsInAndSkipsUnknownFrames) {
  auto conn = std::make_unique<ScriptedConn>();
  // The connection moves into Login below, and this pointer remains the way to reach the recorded
  // writes while the client is alive.
  ScriptedConn* raw = conn.get();
  // The greeting and the first frames arrive in one read, split mid-frame after.
  std::vector<uint8_t> tail = ServerInfoFrame();
  for (auto& f : {EncodeFrame(static_cast<FrameType>(0x7f), Bytes("unknown")),
                  EncodeKeyedFrame(FrameType::kRecvPacket, KeyOf(0xab), Bytes("datagram")),
                  EncodeFrame(FrameType::kKeepAlive, {}), EncodeFrame(FrameType::kPing, Bytes("12345678")),
                  EncodeFrame(FrameType::kRecvPacket, Bytes("short")),
                  EncodeFrame(FrameType::kPeerGone, PeerGonePayload(KeyOf(0xab), PeerGoneReason::kDisconnected))}) {
    tail.insert(tail.end(), f.begin(), f.end());
  }
  auto first = Greeting();
  // The cut takes the 5-byte frame header and 25 bytes of payload. The nonce and tag alone need
  // 40, so it falls inside the sealed server info and the login has to wait for the second read.
  first.insert(first.end(), tail.begin(), tail.begin() + 30);
  raw->reads.push_back(first);
  raw->reads.emplace_back(tail.begin() + 30, tail.end());

  auto c = Client::Login(Scope::Background().WithTimeout(std::chrono::seconds(5)), std::move(conn),
                         "relay.example:8443", "1a", opts_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->ServerKey(), server_.Public());
  EXPECT_EQ((*c)->Info().version, 2);

  std::string w(raw->written.begin(), raw->written.end());
  size_t head_end = w.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeping the final CRLF lets the searches below include a header's line end, so a longer value
  // such as "1ab" would not match.
  std::string head = w.substr(0, head_end + 2);
  EXPECT_EQ(head.rfind("GET /derp HTTP/1.1\r\n", 0), 0u);
  for (const char* h : {"Host: relay.example:8443\r\n", "Upgrade: DERP\r\n", "Connection: Upgrade\r\n",
                        "Ideal-Node: 1a\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h;
  }
  FrameDecoder d;
  // Skips the whole blank line, so decoding starts at the first frame the client sent after its
  // request.
  d.Feed(std::span(raw->written).subspan(head_end + 4));
  auto info = d.Next();
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->type, FrameType::kClientInfo);
  // Opening with the server's private key shows that the client sealed to the key it received in
  // the greeting.
  auto opened = OpenClientInfo(server_, (*info)->payload);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->client_key, opts_.private_key.Public());

  // The unknown frame comes before this packet in the stream, so getting the packet first shows
  // that the frame was skipped without an error or an empty message.
  auto m1 = (*c)->Recv(std::chrono::seconds(1));
  ASSERT_TRUE(m1.ok()) << m1.error().message();
  EXPECT_EQ(m1->kind, ReceivedMessage::Kind::kPacket);
  EXPECT_EQ(m1->source, KeyOf(0xab));
  EXPECT_EQ(m1->data, Bytes("datagram"));
  auto m2 = (*c)->Recv(std::chrono::seconds(1));
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->kind, ReceivedMessage::Kind::kKeepAlive);
  auto m3 = (*c)->Recv(std::chrono::seconds(1));
  ASSERT_TRUE(m3.ok());
  // An assertion that stops the test, since the ping data below means something only for this
  // kind.
  ASSERT_EQ(m3->kind, ReceivedMessage::Kind::kPing);
  EXPECT_EQ(m3->ping, (PingData{'1', '2', '3', '4', '5', '6', '7', '8'}));
  // The too-short packet frame is dropped, not reported.
  auto m4 = (*c)->Recv(std::chrono::seconds(1));
  ASSERT_TRUE(m4.ok());
  ASSERT_EQ(m4->kind, ReceivedMessage::Kind::kPeerGone);
  EXPECT_EQ(m4->source, KeyOf(0xab));
  EXPECT_EQ(m4->reason, PeerGoneReason::kDisconnected);
  // The script is used up, and the end of the stream must reach the caller as Eof and not as a
  // timeout.
  auto end = (*c)->Recv(std::chrono::seconds(1));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(Eof()));
}

TEST_F(DerpClientScriptTest, BadGreetingsFailTheLogin) {
  auto bad_magic = EncodeFrame(FrameType::kServerKey, ServerKeyPayload(server_.Public()));
  // The first payload byte is the first byte of the magic. The frame header stays valid, so the
  // failure has to come from the magic check.
  bad_magic[kFrameHeaderLen] ^= 0xff;
  // Puts a successful upgrade in front of the given bytes, so that the case fails in the frames
  // and not in the HTTP step.
  auto with_head = [](std::vector<uint8_t> frames) {
    auto r = Bytes("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    r.insert(r.end(), frames.begin(), frames.end());
    return r;
  };
  // `want` is a part of the error text. It pins down the step at which the login stopped, since a
  // bare failure could come from any of them.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    const char* want;
  };
  // The cases follow the login: the HTTP response, the server key frame, then the server info. The
  // wrongly sealed info is addressed to the right client, so only its sender is false. The huge
  // frame is just a header with length 0x7fffffff, refused without its payload.
  std::vector<Case> cases = {
      {"refused", {Bytes("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n")},
       "upgrade refused: HTTP/1.1 426 Upgrade Required"},
      {"not http", {Bytes("SSH-2.0-OpenSSH\r\n\r\n")}, "upgrade refused"},
      {"closed in headers", {Bytes("HTTP/1.1 101 Swi")}, "read upgrade response"},
      {"wrong first frame", {with_head(EncodeFrame(FrameType::kKeepAlive, {}))}, "not a server key"},
      {"bad magic", {with_head(bad_magic)}, "bad server magic"},
      {"server info sealed by someone else",
       {Greeting(), EncodeFrame(FrameType::kServerInfo,
                                *SealServerInfo(PrivateKey::Generate(), opts_.private_key.Public(), ServerInfo{}))},
       "server info"},
      {"huge frame", {with_head({0x01, 0x7f, 0xff, 0xff, 0xff})}, "too long"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_unique<ScriptedConn>();
    for (const auto& r : c.reads) conn->reads.push_back(r);
    // No timeout is needed: the scripted reads end in Eof, so the login can't wait for more. The
    // empty node name is allowed as well.
    auto got = Client::Login(Scope::Background(), std::move(conn), "h", "", opts_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace kiv::mesh::derp
