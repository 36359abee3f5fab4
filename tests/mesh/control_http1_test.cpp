/*
 * Feeds ready-made HTTP/1.1 responses through an in-memory connection and checks the body that
 * comes out, or the error. ReadResponse reads the head, parses it and then reads the body, passing
 * on any body bytes that came in with the head. The tests cover chunked bodies, bodies with a
 * stated length and bodies that run to the end of the stream.
 */
#include <gtest/gtest.h>

#include "../camera/mem_conn.h"
#include "mesh/control/http1.h"

namespace kiv::mesh {
namespace {

// Reads one response the way the /key fetch does: head, then body.
Result<std::string> ReadResponse(const std::string& wire, size_t max = 4096, size_t chunk = SIZE_MAX) {
  kiv::testing::MemConn conn(wire, chunk);
  std::string leftover;
  auto text = ReadHttpHead(conn, leftover);
  if (!text) return text.error();
  auto head = ParseResponseHead(*text);
  if (!head) return head.error();
  return ReadHttpBody(conn, *head, std::move(leftover), max);
}

TEST(HttpBody, ChunkedBodiesAreDecoded) {
  const std::string key = R"({"legacyPublicKey":"mkey:00","publicKey":"mkey:11"})";
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* name;
    std::string body_wire;
    const char* want;  // nullptr: an error
  };
  // Chunk sizes are hexadecimal. The key text has 51 bytes, which is 33, or a (10) plus 29 (41)
  // when split. The last case announces 1001, or 4097 bytes, one over the limit of 4096, and must
  // fail on the size line alone.
  const std::vector<Case> cases = {
      {"one chunk", "33\r\n" + key + "\r\n0\r\n\r\n", nullptr},
      {"split, extension, trailer", "a;x=1\r\n" + key.substr(0, 10) + "\r\n29\r\n" + key.substr(10) +
                                        "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       nullptr},
      {"bad size", "zz\r\n" + key + "\r\n0\r\n\r\n", "bad chunk size"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "CRLF"},
      {"stream ends inside a chunk", "40\r\n" + key.substr(0, 20), "unexpected EOF"},
      {"over the limit", "1001\r\n", "too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      auto got = ReadResponse(head + c.body_wire, 4096, chunk);
      // A null want marks a body that must decode to key; otherwise want is a part of the expected
      // error text.
      if (!c.want) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, key) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
      }
    }
  }
}

TEST(HttpBody, LengthAndEndOfStreamBodiesStillWork) {
  auto sized = ReadResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more");
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ(*sized, "hello");
  auto to_eof = ReadResponse("HTTP/1.1 200 OK\r\n\r\nall of it");
  ASSERT_TRUE(to_eof) << to_eof.error().message();
  EXPECT_EQ(*to_eof, "all of it");
}

}  // namespace
}  // namespace kiv::mesh
