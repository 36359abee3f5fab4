// The HTTP/1.1 framing that the control client, the DERP client, the region
// probe and the lab's control server and relay share: heads, bodies and
// upgrades, each fed through a Conn in one piece and byte by byte.
#include <gtest/gtest.h>

#include "../camera/mem_conn.h"
#include "mesh/http1/body.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"

namespace kiv::mesh::http1 {
namespace {

using kiv::testing::MemConn;

// Reads one response the way the /key fetch does: head, then body.
Result<std::string> ReadResponse(const std::string& wire, size_t max = 4096, size_t chunk = SIZE_MAX) {
  MemConn conn(wire, chunk);
  // ReadHead may pull in bytes past the blank line. They come back in leftover, which ReadBody
  // must receive before it reads on from conn, or the start of the body would be lost.
  std::string leftover;
  auto text = ReadHead(conn, leftover);
  if (!text) return text.error();
  auto head = ParseResponseHead(*text);
  if (!head) return head.error();
  return ReadBody(conn, *head, std::move(leftover), max);
}

// Collects what is still unread by looping until a read yields no value, whatever the reason. It
// therefore depends on the connection reporting its end as a failed read, since a successful read
// of zero bytes would keep the loop going.
std::string Drain(Conn& conn) {
  std::string out;
  char buf[64];
  for (auto n = conn.Read(buf, sizeof buf); n; n = conn.Read(buf, sizeof buf)) out.append(buf, *n);
  return out;
}

// A substring match, so "EOF" is also satisfied by "unexpected EOF". A test that must tell the two
// apart has to compare the error itself.
bool HasText(const Error& e, const char* want) { return e.message().find(want) != std::string::npos; }

TEST(Http1Head, ReadHeadStopsAtTheBlankLineAndKeepsWhatFollows) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n\r\n";
  // The explicit length 5 keeps the zero bytes. Built from the bare literal, the string would stop
  // at the first NUL and the test would no longer cover binary data behind the head.
  const std::string after = std::string("\x01\x00\x00\x00\x20", 5) + "frame bytes";
  // The head is 51 bytes, which 7 does not divide. In pieces of seven, the eighth holds the last 2
  // bytes of the head and the first 5 of what follows, so the boundary falls inside a piece.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    MemConn conn(head + after, chunk);
    std::string leftover;
    auto text = ReadHead(conn, leftover);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, head) << chunk;
    // Bytes past the head come back in leftover or stay unread, never lost.
    EXPECT_EQ(leftover + Drain(conn), after) << chunk;
  }
  // Bytes read beforehand come first.
  MemConn rest("Host: h\r\n\r\nbody");
  std::string leftover = "GET /derp HTTP/1.1\r\n";
  // leftover works in both directions. On entry it holds the request line, already taken off the
  // stream, and on return it holds only what came after the blank line.
  auto text = ReadHead(rest, leftover);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "GET /derp HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(leftover, "body");
}

TEST(Http1Head, ReadHeadFailures) {
  struct Case {
    const char* name;
    std::string wire;
    size_t max;
    const char* want;
  };
  // The same kind of ending gives different errors depending on progress: no bytes at all is a
  // plain end, while a head that has begun and then stops is unexpected. The last case is a
  // complete head that fails only because its limit is 64.
  const std::vector<Case> cases = {
      {"nothing at all", "", kMaxHead, "EOF"},
      {"stream ends inside the head", "HTTP/1.1 101 Swi", kMaxHead, "unexpected EOF"},
      {"head past the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10000, 'v') + "\r\n\r\n", 64, "too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      MemConn conn(c.wire, chunk);
      std::string leftover;
      auto got = ReadHead(conn, leftover, c.max);
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(HasText(got.error(), c.want)) << c.name << ": " << got.error().message();
    }
  }
  MemConn empty("");
  std::string leftover;
  // The table above cannot prove this, as its text "EOF" would accept an unexpected end too.
  // Comparing with Eof() pins the exact error a caller can use to recognise an idle close.
  EXPECT_TRUE(ReadHead(empty, leftover).error().Is(Eof())) << "a closed idle connection is a plain end";
}

TEST(Http1Head, ParsesRequestAndResponseHeads) {
  auto req = ParseRequestHead(
      "POST /ts2021?x=1 HTTP/1.1\r\nHost: ctl.example:8080\r\nUPGRADE:  tailscale-control-protocol \r\n"
      "x-tailscale-handshake:\tAAEC\r\nUpgrade: second\r\n\r\n");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/ts2021?x=1");
  // Both Upgrade headers are kept as separate entries, in the order they arrived. Repeats are
  // neither merged nor dropped, and it is the lookup that picks one.
  ASSERT_EQ(req->headers.size(), 4u);
  EXPECT_EQ(req->headers[1].first, "UPGRADE") << "names keep their case";
  // Names compare without case; values lose the blanks around them; the
  // first of two headers wins.
  EXPECT_EQ(req->Get("upgrade"), "tailscale-control-protocol");
  EXPECT_EQ(req->Get("X-Tailscale-Handshake"), "AAEC");
  // A missing header reads as an empty string, so Get alone cannot tell an absent header from one
  // with an empty value.
  EXPECT_EQ(req->Get("Content-Length"), "");

  auto resp = ParseResponseHead("HTTP/1.1 426 Upgrade Required\r\ncontent-length: 0\r\n\r\n");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 426);
  // The reason runs to the end of the line, inner space included, instead of stopping at the next
  // word.
  EXPECT_EQ(resp->reason, "Upgrade Required");
  EXPECT_EQ(resp->Get("Content-Length"), "0");
  // Without its blank line, and without any header.
  auto bare = ParseResponseHead("HTTP/1.0 200 OK");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->status, 200);
  EXPECT_TRUE(bare->headers.empty());
}

TEST(Http1Head, RefusesMalformedHeads) {
  struct Case {
    const char* name;
    std::string text;
    bool request;
    const char* want;
  };
  // The wanted text shows which check refuses the input. A two-digit status fails as a malformed
  // status line, while "2x0" has the right width and fails later, when its digits are converted.
  const std::vector<Case> cases = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "status line"},
      {"status too short", "HTTP/1.1 20\r\n\r\n", false, "status line"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, "status code"},
      {"header without colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, "header line"},
      {"header without name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", false, "header line"},
      {"request without version", "GET /derp\r\n\r\n", true, "request line"},
      {"request with one word", "GET\r\n\r\n", true, "request line"},
      {"request with another protocol", "GET /derp RTSP/1.0\r\n\r\n", true, "request line"},
      {"request header without colon", "GET /derp HTTP/1.1\r\nUpgrade DERP\r\n\r\n", true, "header line"},
  };
  for (const auto& c : cases) {
    auto got = c.request ? ParseRequestHead(c.text) : ParseResponseHead(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(HasText(got.error(), c.want)) << c.name << ": " << got.error().message();
  }
}

TEST(Http1Head, WritesHeadsWithHeadersInTheGivenOrder) {
  EXPECT_EQ(FormatRequestHead("GET", "/key?v=88",
                              {{"Host", "ctl:443"}, {"User-Agent", "kiv-mesh"}, {"Connection", "close"}}),
            "GET /key?v=88 HTTP/1.1\r\nHost: ctl:443\r\nUser-Agent: kiv-mesh\r\nConnection: close\r\n\r\n");
  // With no headers the blank line is still written, so the status line is followed directly by
  // the empty line that ends the head.
  EXPECT_EQ(FormatResponseHead(404, "Not Found", {}), "HTTP/1.1 404 Not Found\r\n\r\n");
  // What is written reads back.
  auto back = ParseRequestHead(FormatRequestHead("POST", "/ts2021", {{"Content-Length", "0"}}));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->target, "/ts2021");
  EXPECT_EQ(back->Get("content-length"), "0");
}

TEST(Http1Body, ChunkedBodiesAreDecoded) {
  // This text is 51 bytes long, 0x33 in the hexadecimal that chunk sizes use. The split case cuts
  // it into 0xa and 0x29 bytes, 10 + 41 = 51. Changing the text means changing those sizes too.
  const std::string key = R"({"legacyPublicKey":"mkey:00","publicKey":"mkey:11"})";
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* name;
    std::string body_wire;
    const char* want;  // nullptr: the key comes out
  };
  // The limit passed below is 4096, or 0x1000. A size of 0x1001 is refused from its size line
  // alone, since no data follows it here. In the summed case each chunk would fit, but 0x800 +
  // 0x801 = 4097 does not. The 17-digit size is 2 to the power 64, one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {"one chunk", "33\r\n" + key + "\r\n0\r\n\r\n", nullptr},
      {"split, extension, trailer", "a;x=1\r\n" + key.substr(0, 10) + "\r\n29\r\n" + key.substr(10) +
                                        "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       nullptr},
      {"blanks around the size", "  33 \r\n" + key + "\r\n0\r\n\r\n", nullptr},
      {"bad size", "zz\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"empty size line", "\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"negative size", "-1\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"size with 0x", "0x33\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"size past 64 bits", "10000000000000000\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"size line without end", std::string(5000, '3'), "line too long"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "CRLF"},
      {"stream ends inside a chunk", "40\r\n" + key.substr(0, 20), "unexpected EOF"},
      {"stream ends before the last chunk", "33\r\n" + key + "\r\n", "unexpected EOF"},
      {"stream ends in the trailers", "33\r\n" + key + "\r\n0\r\nX-Trailer: 1\r\n", "unexpected EOF"},
      {"over the limit", "1001\r\n", "too large"},
      {"over the limit in sum", "800\r\n" + std::string(0x800, 'a') + "\r\n801\r\n", "too large"},
  };
  for (const auto& c : cases) {
    // One byte at a time splits size lines, CRLF pairs and trailers across reads, so the decoder
    // must give the same result wherever a read happens to end.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      auto got = ReadResponse(head + c.body_wire, 4096, chunk);
      if (!c.want) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, key) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(HasText(got.error(), c.want)) << c.name << ": " << got.error().message();
      }
    }
  }
}

TEST(Http1Body, LengthAndEndOfStreamBodies) {
  struct Case {
    const char* name;
    std::string wire;
    const char* body;  // nullptr: an error naming `want`
    const char* want;
  };
  // A declared length of 4097 is refused before any body arrives, whereas an unsized body can only
  // be refused by counting what was read. A sized body ends at its length even though the stream
  // goes on, so "hello" comes back without the bytes behind it.
  const std::vector<Case> cases = {
      {"sized, more bytes behind", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more", "hello", ""},
      {"name in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nhello", "hello", ""},
      {"chunked named in any case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "hi",
       ""},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", ""},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", nullptr, "malformed Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", nullptr, "malformed Content-Length"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", nullptr, "too large"},
      {"stream ends early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", nullptr, "EOF"},
      {"unsized body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'), nullptr, "too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      auto got = ReadResponse(c.wire, 4096, chunk);
      // This tests the pointer, not the text. The "empty" case has a non-null "" and so expects
      // success with an empty body.
      if (c.body) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.body) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(HasText(got.error(), c.want)) << c.name << ": " << got.error().message();
      }
    }
  }
}

TEST(Http1Body, ClosingResponseCarriesItsLength) {
  // Content-Length is taken from the body, 32 bytes here, and the caller passes neither it nor
  // Connection: close.
  std::string r = ClosingResponse(426, "Upgrade Required", "text/plain; charset=utf-8", "DERP requires connection upgrade");
  EXPECT_EQ(r,
            "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
            "Connection: close\r\n\r\nDERP requires connection upgrade");
  auto back = ReadResponse(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "DERP requires connection upgrade");
}

TEST(Http1Upgrade, RequestAndSwitch) {
  auto req = ParseRequestHead("GET /derp HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nupgrade: derp\r\n\r\n");
  ASSERT_TRUE(req) << req.error().message();
  // The request says "upgrade: derp", so this passes only if both the header name and its value
  // are compared without regard to case.
  EXPECT_TRUE(UpgradeIs(*req, "DERP"));
  EXPECT_FALSE(UpgradeIs(*req, "tailscale-control-protocol"));
  auto plain = ParseRequestHead("GET /derp HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(UpgradeIs(*plain, "DERP")) << "no Upgrade header asks for nothing";

  // The 101 reply, and the new protocol's bytes behind it.
  std::string wire = SwitchingProtocols({{"Upgrade", "tailscale-control-protocol"}, {"Connection", "upgrade"}});
  EXPECT_EQ(wire, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tailscale-control-protocol\r\nConnection: upgrade\r\n\r\n");
  // The \x01 escape ends at the "n" because that is not a hex digit; a following letter from a to
  // f would be absorbed into it. The reply is 94 bytes, so in pieces of three the last byte of the
  // head shares a piece with the first two bytes of the new protocol.
  MemConn conn(wire + "\x01noise", 3);
  std::string leftover;
  auto text = ReadHead(conn, leftover);
  ASSERT_TRUE(text) << text.error().message();
  auto head = ParseResponseHead(*text);
  ASSERT_TRUE(head) << head.error().message();
  // Switched goes by the response being a 101, and the protocol name is checked separately with
  // UpgradeIs, so a client needs both answers before it speaks the new protocol.
  EXPECT_TRUE(Switched(*head));
  EXPECT_TRUE(UpgradeIs(*head, "Tailscale-Control-Protocol"));
  EXPECT_FALSE(Switched(*ParseResponseHead("HTTP/1.1 200 OK\r\n\r\n")));
}

}  // namespace
}  // namespace kiv::mesh::http1
