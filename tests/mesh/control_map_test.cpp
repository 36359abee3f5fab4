/*
 * Checks the map protocol's building blocks without a server or a network. Bytes go through
 * MapFrameReader to a payload, DecodeMapPayload turns that into JSON, ParseMapResponse into a
 * message, and NetMapState merges messages in order into the current map. Other tests cover the
 * JSON of outgoing requests and the parsing of the server's URL.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh/tailcfg/key_text.h"
#include "mesh/control/map_frame.h"
#include "mesh/tailcfg/messages.h"
#include "mesh/tailcfg/netmap.h"
#include "mesh/control/ts2021_dial.h"

namespace kiv::mesh {
namespace {

using Json = nlohmann::json;

TEST(MapFrameReader, LengthIsLittleEndianAndFramesMaySplitAnywhere) {
  // The explicit length is needed because the prefixes contain zero bytes, at which a plain C
  // string would end.
  std::string stream = std::string("\x05\x00\x00\x00", 4) + "hello" + std::string("\x02\x00\x00\x00", 4) + "{}";
  MapFrameReader reader;
  std::vector<std::string> got;
  for (char c : stream) {
    reader.Feed(std::string_view(&c, 1));
    auto next = reader.Next();
    ASSERT_TRUE(next);
    // There are two layers: the outer result reports a broken stream, while an empty inner
    // optional only means that the frame is not complete yet. One call per byte is enough, as a
    // single byte can finish at most one frame here.
    if (*next) got.push_back(**next);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "{}"}));
}

TEST(MapFrameReader, RefusesMessagesOverTheCap) {
  MapFrameReader reader(1024);
  // Only the length is fed, so the refusal must come from the prefix itself, before any payload is
  // there.
  reader.Feed(std::string("\x01\x04\x00\x00", 4));  // 1025, little-endian
  EXPECT_FALSE(reader.Next());
}

TEST(MapFrame, ZstdAndPlainPayloadsDecodeToTheSameJson) {
  std::string json = R"({"KeepAlive":true})";
  for (bool zstd : {false, true}) {
    std::string frame = EncodeMapFrame(json, zstd);
    MapFrameReader reader;
    reader.Feed(frame);
    auto payload = reader.Next();
    ASSERT_TRUE(payload && *payload);
    if (zstd) {
      EXPECT_EQ((**payload).substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
    }
    // The decoder is not told which form it gets, so it has to tell zstd from plain JSON by the
    // payload.
    auto decoded = DecodeMapPayload(**payload);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, json);
  }
  // The encoder puts the four-byte length in front. It is cut off here because DecodeMapPayload
  // takes the bare payload.
  std::string truncated = EncodeMapFrame(std::string(5000, 'a'), true).substr(4);
  // Without its last three bytes the zstd frame is incomplete, which must be an error and not a
  // shortened result.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(DecodeMapPayload(truncated));
  // A bomb: small on the wire, over the cap once decoded.
  std::string bomb = EncodeMapFrame(std::string(200000, 'a'), true).substr(4);
  // The text decodes to 200000 bytes, twice the cap passed here.
  EXPECT_FALSE(DecodeMapPayload(bomb, 100000));
}

TEST(MapFrame, LargeMapsPassAndBombsDoNot) {
  // A full map of a large tailnet: well over 4 MiB, plain and compressed.
  std::string big = "{\"Peers\":[";
  for (int i = 0; big.size() < (6u << 20); ++i) {
    // Numbers that change from peer to peer keep the text from compressing as extremely as a bomb
    // does, so the map must pass.
    big += "{\"ID\":" + std::to_string(i) + ",\"Name\":\"node-" + std::to_string(i * 7919) + ".kiv.lab.\"},";
  }
  // Each peer ends in a comma, so an empty object closes the list and keeps the JSON valid.
  big += "{}]}";
  for (bool zstd : {false, true}) {
    MapFrameReader reader;
    reader.Feed(EncodeMapFrame(big, zstd));
    auto payload = reader.Next();
    ASSERT_TRUE(payload) << payload.error().message();
    ASSERT_TRUE(*payload);
    auto decoded = DecodeMapPayload(**payload);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->size(), big.size());
  }
  // Past the cap on the wire.
  MapFrameReader reader;
  reader.Feed(std::string("\x01\x00\x00\x04", 4));  // 64 MiB + 1
  EXPECT_FALSE(reader.Next());
  // Under the cap once decoded, but thousands of times its compressed size.
  std::string bomb = EncodeMapFrame(std::string(32u << 20, 'a'), true).substr(4);
  // Makes sure the input is what the test needs: 32 MiB packed into less than 64 KiB is a ratio
  // above 512. The decoded size alone would be allowed, so the refusal must come from the ratio.
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto decoded = DecodeMapPayload(bomb);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message().find("exceeds the limit"), std::string::npos);
}

// Builds a key whose bytes all equal fill, so different fill values give different keys that are
// easy to compare.
std::string Key(std::string_view prefix, uint8_t fill) {
  crypto::PublicKey k;
  k.bytes.fill(fill);
  return KeyText(prefix, k);
}

// A small node without AllowedIPs, home region, endpoints or online state, so that tests can add
// these or check what their absence means. The id is also the last part of the IPv4 address and
// must stay within 255.
Json NodeJson(int64_t id, uint8_t key_fill) {
  return {{"ID", id},
          {"StableID", std::to_string(id)},
          {"Name", "n" + std::to_string(id) + ".kiv.lab."},
          {"Key", Key(kNodePublicPrefix, key_fill)},
          {"DiscoKey", Key(kDiscoPublicPrefix, key_fill)},
          {"Addresses", {"100.64.0." + std::to_string(id) + "/32"}},
          {"MachineAuthorized", true}};
}

NetMap ApplyAll(const std::vector<Json>& msgs) {
  // Every call starts from an empty state, so a test that adds a delta has to pass the earlier
  // messages again.
  NetMapState state;
  for (const auto& m : msgs) {
    auto parsed = ParseMapResponse(m.dump());
    EXPECT_TRUE(parsed) << parsed.error().message();
    auto applied = state.Apply(*parsed);
    EXPECT_TRUE(applied) << applied.error().message();
  }
  return state.Current();
}

TEST(NetMap, FirstMessageMustCarryTheNodeAndKeepAlivesDoNotCount) {
  NetMapState state;
  auto ka = ParseMapResponse(R"({"KeepAlive":true})");
  ASSERT_TRUE(ka);
  auto r = state.Apply(*ka);
  ASSERT_TRUE(r);
  // Apply succeeded, but its value is false: a keep-alive changes nothing in the map.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(state.Complete());
  auto peers_only = ParseMapResponse(Json{{"Peers", {NodeJson(2, 2)}}}.dump());
  ASSERT_TRUE(peers_only);
  auto bad = state.Apply(*peers_only);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "initial MapResponse lacked node");
}

TEST(NetMap, FullMapThenDeltasInTheProtocolOrder) {
  Json first = {{"Node", NodeJson(1, 1)},
                {"Peers", {NodeJson(3, 3), NodeJson(2, 2)}},
                {"DERPMap",
                 {{"Regions",
                   {{"900", {{"RegionID", 900}, {"RegionCode", "lab"}, {"Nodes", {{{"Name", "900a"}, {"HostName", "127.0.0.1"}, {"DERPPort", 3340}}}}}},
                    {"901", nullptr}}}}}};
  NetMap m = ApplyAll({first});
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].id, 2);  // sorted by ID
  EXPECT_EQ(m.self.addresses, std::vector<std::string>{"100.64.0.1/32"});
  EXPECT_EQ(m.peers[0].allowed_ips, m.peers[0].addresses);  // absent AllowedIPs
  ASSERT_EQ(m.derp_map.regions.size(), 1u);  // the null region is dropped
  EXPECT_EQ(m.derp_map.regions.at(900).nodes.at(0).derp_port, 3340);
  // The JSON of this relay node has no region of its own; the value is filled in from the region
  // that holds it.
  EXPECT_EQ(m.derp_map.regions.at(900).nodes.at(0).region_id, 900);

  Json changed = NodeJson(4, 4);
  changed["DERP"] = "127.3.3.40:901";  // the legacy form of the home region
  // One message mixes all kinds of delta. From peers 2 and 3 it removes 3 and adds 4, then sets
  // fields of peer 2. The patch for 99 names an unknown peer and must be skipped without an error
  // and without creating one, which leaves 2 and 4.
  Json second = {{"PeersRemoved", {3}},
                 {"PeersChanged", {changed}},
                 {"OnlineChange", {{"2", true}}},
                 {"PeersChangedPatch",
                  {{{"NodeID", 2}, {"DERPRegion", 900}, {"Endpoints", {"192.0.2.1:41641"}}, {"DiscoKey", Key(kDiscoPublicPrefix, 9)}},
                   {{"NodeID", 99}, {"Online", true}}}}};
  m = ApplyAll({first, second});
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].id, 2);
  EXPECT_EQ(m.peers[0].home_derp, 900);
  EXPECT_EQ(m.peers[0].online, std::optional<bool>(true));
  EXPECT_EQ(m.peers[0].endpoints, std::vector<std::string>{"192.0.2.1:41641"});
  // The patch replaced the disco key, which the first message had filled with 2.
  EXPECT_EQ(KeyText(kDiscoPublicPrefix, *m.peers[0].disco_key), Key(kDiscoPublicPrefix, 9));
  EXPECT_EQ(m.peers[1].id, 4);
  EXPECT_EQ(m.peers[1].home_derp, 901);
  EXPECT_EQ(m.derp_map.regions.size(), 1u);  // absent DERPMap: unchanged

  // HomeDERP wins over the legacy string; a non-empty Peers replaces all.
  Json both = NodeJson(5, 5);
  both["HomeDERP"] = 902;
  both["DERP"] = "127.3.3.40:903";
  // The third message carries a full peer list, so peers 2 and 4 disappear and only 5 is left.
  m = ApplyAll({first, second, Json{{"Peers", {both}}}});
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].home_derp, 902);
}

TEST(NetMap, MalformedFieldsAreErrorsAndUnknownOnesIgnored) {
  // A null counts as an absent field, and an unknown name is skipped, so both leave a valid
  // message.
  EXPECT_TRUE(ParseMapResponse(R"({"Node":null,"Whatever":[1,2],"PacketFilter":null})"));
  const char* bad[] = {
      "not json",
      "[]",
      R"({"Node":{"ID":1,"Key":"nodekey:12"}})",
      R"({"Peers":[{"ID":"x"}]})",
      R"({"PeersRemoved":["1"]})",
      R"({"OnlineChange":{"x":true}})",
      R"({"Node":{"ID":1,"Addresses":"100.64.0.1/32"}})",
      R"({"Peers":[{"ID":18446744073709551615}]})",  // beyond 64 signed bits, not wrapped round to -1
  };
  for (const char* text : bad) EXPECT_FALSE(ParseMapResponse(text)) << text;
}

TEST(Messages, RegisterRequestCarriesAuthOnlyWhenGivenAndLogoutUsesPastExpiry) {
  RegisterRequest req;
  req.version = 116;
  req.node_key.bytes.fill(1);
  req.hostinfo = {"cam-1", "linux", "1.84.0", 0, std::nullopt};
  Json j = Json::parse(EncodeRegisterRequest(req));
  EXPECT_EQ(j["Version"], 116);
  EXPECT_FALSE(j.contains("Auth"));
  // An unset old key is sent as 32 zero bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(j["OldNodeKey"], "nodekey:" + std::string(64, '0'));  // never ""
  EXPECT_EQ(j["Expiry"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["Hostinfo"]["Hostname"], "cam-1");
  req.auth_key = "hskey-auth-x";
  req.ephemeral = true;
  j = Json::parse(EncodeRegisterRequest(req));
  EXPECT_EQ(j["Auth"]["AuthKey"], "hskey-auth-x");
  EXPECT_EQ(j["Ephemeral"], true);
  req.logout = true;
  // Logging out is expressed as an expiry long past, 123 seconds after the Unix epoch. Without it
  // the field holds the year 1, which is Go's zero time.
  EXPECT_EQ(Json::parse(EncodeRegisterRequest(req))["Expiry"], "1970-01-01T00:02:03Z");

  auto reply = ParseRegisterReply(R"({"Error":"authkey expired","MachineAuthorized":false})");
  ASSERT_TRUE(reply);
  // A refusal arrives in a reply that parses well, so callers must look at the error field as well
  // as at the parse result.
  EXPECT_EQ(reply->error, "authkey expired");
  EXPECT_TRUE(ParseRegisterReply("null"));
}

TEST(Messages, StreamingAndLiteMapRequests) {
  MapRequest req;
  req.version = 116;
  req.stream = true;
  req.hostinfo.preferred_derp = 900;
  Json j = Json::parse(EncodeMapRequest(req));
  EXPECT_EQ(j["Stream"], true);
  EXPECT_EQ(j["KeepAlive"], true);
  EXPECT_EQ(j["Compress"], "zstd");
  EXPECT_FALSE(j.contains("OmitPeers"));
  EXPECT_EQ(j["Hostinfo"]["NetInfo"]["PreferredDERP"], 900);
  // The same request is reused, which shows that a false flag is left out of the JSON and not
  // written as false.
  req.stream = false;
  req.omit_peers = true;
  req.endpoints = {"192.0.2.1:41641", "[2001:db8::1]:41641"};
  j = Json::parse(EncodeMapRequest(req));
  EXPECT_FALSE(j.contains("Stream"));
  EXPECT_EQ(j["OmitPeers"], true);
  // There must be one type for each endpoint, two here.
  EXPECT_EQ(j["EndpointTypes"].size(), 2u);
}

TEST(Messages, MappingVariesByDestIPIsLeftOutWhileUnknown) {
  // The three states must stay apart: a known false is sent as false, and only an unset value
  // leaves the field out.
  for (std::optional<bool> varies : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    MapRequest req;
    req.hostinfo.mapping_varies_by_dest_ip = varies;
    Json ni = Json::parse(EncodeMapRequest(req))["Hostinfo"]["NetInfo"];
    if (!varies) {
      EXPECT_FALSE(ni.contains("MappingVariesByDestIP")) << ni.dump();
    } else {
      EXPECT_EQ(ni["MappingVariesByDestIP"], *varies) << ni.dump();
    }
  }
}

TEST(ControlUrl, UsesTheServersOwnSchemeAndPort) {
  // Without a port the scheme decides, 443 for https and 80 for http, and the scheme's case does
  // not matter. IPv6 brackets are removed from the host. An unknown or absent scheme, an empty
  // host, a port above 65535 and user information are refused.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"https://hs.example.com", true, "hs.example.com", 443, true},
      {"https://hs.example.com:8443/", true, "hs.example.com", 8443, true},
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, false},
      {"http://[::1]:9000", true, "::1", 9000, false},
      {"HTTP://localhost", true, "localhost", 80, false},
      {"ftp://x", false, "", 0, false},
      {"hs.example.com", false, "", 0, false},
      {"http://:80", false, "", 0, false},
      {"http://h:99999", false, "", 0, false},
      {"http://user:pw@h", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto u = ControlUrl::Parse(c.url);
    ASSERT_EQ(bool(u), c.ok) << c.url;
    // A refused URL has no value, so the checks below must not run for it.
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->tls(), c.tls) << c.url;
  }
}

}  // namespace
}  // namespace kiv::mesh
