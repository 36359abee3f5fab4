/*
 * Checks how camera messages are written to a connection and read back from it. Helpers build
 * streams byte by byte, a MemConn hands them out in pieces of a chosen size, and the tests compare
 * the parsed fields, the error texts and, for ReadMessage, how much of the stream was consumed.
 * Two short messages are compared with spelled-out bytes, a longer one by a round trip.
 * ReadMessage takes one message and leaves the rest on the connection; MessageReader keeps a
 * buffer between messages, so both must fail alike on one shared list of bad streams.
 */
#include "camera/protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_conn.h"

namespace kiv::camera {
namespace {

using kiv::testing::MemConn;

// Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended before they are
// formatted. The last separator is dropped, and an empty input gives an empty string.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// A raw prefix with the given fields, for the reader's checks.
std::string Prefix(uint8_t m0, uint8_t m1, uint8_t version, uint8_t flags, uint16_t h, uint32_t b, uint32_t id,
                   uint16_t reserved = 0) {
  // The fields are placed by hand rather than through WriteMessage, so a layout mistake shared by
  // writer and reader would still show. The lengths are only claims: nothing here checks them
  // against what the caller appends.
  std::string p(16, '\0');
  p[0] = static_cast<char>(m0);
  p[1] = static_cast<char>(m1);
  p[2] = static_cast<char>(version);
  p[3] = static_cast<char>(flags);
  p[4] = static_cast<char>(h >> 8);
  p[5] = static_cast<char>(h);
  p[6] = static_cast<char>(reserved >> 8);
  p[7] = static_cast<char>(reserved);
  // The highest byte goes first. A body length of 8388609, which is 0x00800001, becomes 00 80 00
  // 01.
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(b >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(id >> (24 - 8 * i));
  return p;
}

// The lengths come from the strings themselves, so the result is consistent as long as the header
// fits in 16 bits; a longer one would wrap in the cast.
std::string Good(uint8_t flags, uint32_t id, std::string header, std::string body = {}) {
  return Prefix(0x4B, 0x49, 1, flags, static_cast<uint16_t>(header.size()), static_cast<uint32_t>(body.size()), id) +
         header + body;
}

TEST(WriteMessage, HeartbeatIsTheDocumented36Bytes) {
  MemConn conn;
  // An Error converts to true when something failed, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(WriteMessage(conn, 0, 0, HeartbeatHeader{}));
  ASSERT_EQ(conn.writes().size(), 1u);
  // The prefix takes 16 bytes and the JSON 20, which is the 0x14 in the header length field.
  EXPECT_EQ(Hex(conn.writes()[0]),
            "4B 49 01 00 00 14 00 00 00 00 00 00 00 00 00 00 "
            "7B 22 74 79 70 65 22 3A 22 68 65 61 72 74 62 65 61 74 22 7D");
}

TEST(WriteMessage, SetFPSRequestHasIdAndHeaderInOneWrite) {
  MemConn conn;
  CmdSetFPSHeader h;
  h.fps = 15;
  ASSERT_FALSE(WriteMessage(conn, 0, 7, h));
  ASSERT_EQ(conn.writes().size(), 1u);
  const std::string& w = conn.writes()[0];
  // The JSON below is 31 bytes long, hence 0x1F in the sixth byte, and request identifier 7 ends
  // the prefix.
  EXPECT_EQ(Hex(w.substr(0, 16)), "4B 49 01 00 00 1F 00 00 00 00 00 00 00 00 00 07");
  EXPECT_EQ(w.substr(16), R"({"type":"cmd_set_fps","fps":15})");
}

TEST(WriteMessage, BodyFollowsHeaderAndLengthsAreBigEndian) {
  MemConn conn;
  // 70000 is 0x00011170, so three of the four length bytes are nonzero and a wrong byte order
  // can't go unnoticed. The marked first and last bytes show a body that is shifted or cut short.
  std::string body(70000, 'x');
  body[0] = 'A';
  body.back() = 'Z';
  FrameHeader fh{"frame", 1, 2, 3, 4, "jpeg"};
  ASSERT_FALSE(WriteMessage(conn, kFlagResponse, 0x01020304, fh,
                            std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
  ASSERT_EQ(conn.writes().size(), 1u);
  // What was written becomes the input of a second connection, so the reader has to agree with the
  // writer on each field.
  MemConn reader(conn.writes()[0]);
  auto m = ReadMessage(reader);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->flags, kFlagResponse);
  EXPECT_EQ(m->request_id, 0x01020304u);
  EXPECT_EQ(m->header_json, R"({"type":"frame","ts_ms":1,"index":2,"width":3,"height":4,"format":"jpeg"})");
  EXPECT_EQ(m->body.view(), body);
}

TEST(WriteMessage, WriteErrorIsReturnedUnchanged) {
  MemConn conn;
  Error boom = Error::New("broken pipe");
  conn.set_write_error(boom);
  // The message must carry no added context, unlike the read side, where failures in the header or
  // body are given a prefix.
  Error e = WriteMessage(conn, 0, 1, CmdCaptureHeader{});
  EXPECT_TRUE(e.Is(boom));
  EXPECT_EQ(e.message(), "broken pipe");
}

TEST(WriteMessage, UnencodableHeaderIsAMarshalErrorAndWritesNothing) {
  MemConn conn;
  // The length is passed explicitly, so exactly these two bytes become the message text. JSON text
  // must be valid UTF-8, which makes the encoder refuse them.
  ErrorHeader h{"error", "X", std::string("\xff\xfe", 2)};  // not UTF-8
  Error e = WriteMessage(conn, 0, 1, h);
  ASSERT_TRUE(e);
  // rfind from position 0 tests for a prefix only; the rest of the text is left open because it
  // describes the encoding failure in detail.
  EXPECT_EQ(e.message().rfind("marshal header: ", 0), 0u) << e.message();
  EXPECT_TRUE(conn.writes().empty());
}

TEST(HeaderJSON, KeysInOrderAndHTMLCharactersEscaped) {
  struct Case {
    nlohmann::ordered_json json;
    std::string want;
  };
  CmdSetQualityHeader q;
  q.quality = 80;
  CmdPrivacyHeader p;
  p.enabled = true;
  // The detail is JSON text already and must appear in the result as a nested object, not as a
  // quoted string. Its angle brackets and ampersand are escaped like those of ordinary fields.
  EventHeader ev{"event", "motion", 12, R"({"zone":"a<b>&c"})"};
  // With an empty detail the key is left out altogether, rather than written as null or an empty
  // string. The negative timestamp is passed through as it is.
  EventHeader no_detail{"event", "tamper", -1, ""};
  const Case cases[] = {
      {ToJSON(CmdCaptureHeader{}), R"({"type":"cmd_capture"})"},
      {ToJSON(CmdGetStatusHeader{}), R"({"type":"cmd_get_status"})"},
      {ToJSON(q), R"({"type":"cmd_set_quality","quality":80})"},
      {ToJSON(p), R"({"type":"cmd_privacy","enabled":true})"},
      {ToJSON(ErrorHeader{"error", "E<1>", "a&b"}), R"({"type":"error","code":"E\u003c1\u003e","message":"a\u0026b"})"},
      {ToJSON(ev), R"({"type":"event","event_type":"motion","ts_ms":12,"detail":{"zone":"a\u003cb\u003e\u0026c"}})"},
      {ToJSON(no_detail), R"({"type":"event","event_type":"tamper","ts_ms":-1})"},
      {ToJSON(ErrorHeader{"error", "\u2028\u2029", ""}), R"({"type":"error","code":"\u2028\u2029","message":""})"},
  };
  for (const auto& c : cases) {
    auto s = EncodeJSON(c.json);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(HeaderJSON, ReadingIsLenient) {
  // Unknown keys are skipped, and a null or missing field keeps its default: width stays 0 and
  // type stays empty, while the fields around them are still read.
  auto f = ParseFrameHeader(R"({"index":5,"extra":[1,2],"width":null,"height":480})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->index, 5);
  EXPECT_EQ(f->width, 0);
  EXPECT_EQ(f->height, 480);
  EXPECT_EQ(f->type, "");

  auto ev = ParseEventHeader(R"({"type":"event","event_type":"motion","ts_ms":9,"detail":{"a": [1, 2]}})");
  ASSERT_TRUE(ev.ok());
  // The detail is parsed and written again without spaces, so callers get equivalent JSON but not
  // the bytes the camera sent.
  EXPECT_EQ(ev->detail, R"({"a":[1,2]})");
  EXPECT_TRUE(ParseEventHeader(R"({"type":"event"})")->detail.empty());

  // Leniency ends at broken JSON, at a field of the wrong type and at a top level that is an
  // array. A bare null passes and leaves the header at its defaults.
  EXPECT_FALSE(ParseFrameHeader("{not json").ok());
  EXPECT_FALSE(ParseFrameHeader(R"({"index":"five"})").ok());
  EXPECT_FALSE(ParseErrorHeader(R"([1,2])").ok());
  EXPECT_TRUE(ParseErrorHeader("null").ok());
}

struct ReadCase {
  const char* name;
  std::string stream;
  std::string want_error;
  size_t want_consumed;  // bytes the reader may take before failing
};

std::vector<ReadCase> BadStreams() {
  // These spare bytes make reading too far visible: a reader that went on after a bad prefix would
  // consume more than 16 bytes.
  const std::string tail(64, 'x');
  // Rows with several faults fix the order of the checks: magic, version, header length, body
  // length. The length rows sit one above the limits of 16384 and 8388608. For streams that end
  // early the count is what was there, as in 16 + 2 + 3 = 21 for the short body.
  return {
      {"magic GE", Prefix('G', 'E', 1, 0, 0, 0, 0) + tail, "invalid magic: 'G''E'", 16},
      {"first magic byte only", Prefix(0x00, 0x49, 1, 0, 0, 0, 0) + tail, "invalid magic: '\\x00''I'", 16},
      {"magic before version", Prefix('K', 'J', 9, 0, 0xFFFF, 0xFFFFFFFF, 0), "invalid magic: 'K''J'", 16},
      {"version", Prefix(0x4B, 0x49, 2, 0, 0, 0, 0) + tail, "unsupported protocol version: 2", 16},
      {"version before lengths", Prefix(0x4B, 0x49, 0, 0, 0xFFFF, 0xFFFFFFFF, 0), "unsupported protocol version: 0",
       16},
      {"header above limit", Prefix(0x4B, 0x49, 1, 0, 16385, 0, 1) + tail, "header JSON too large: 16385 bytes", 16},
      {"both too large", Prefix(0x4B, 0x49, 1, 0, 0xFFFF, 0xFFFFFFFF, 1) + tail, "header JSON too large: 65535 bytes",
       16},
      {"body above limit", Prefix(0x4B, 0x49, 1, 0, 2, 8388609, 1) + tail, "body too large: 8388609 bytes", 16},
      {"short header", Prefix(0x4B, 0x49, 1, 0, 10, 0, 1) + "{}", "read header JSON: unexpected EOF", 18},
      {"nothing after prefix", Prefix(0x4B, 0x49, 1, 0, 10, 0, 1), "read header JSON: unexpected EOF", 16},
      {"short body", Prefix(0x4B, 0x49, 1, 0, 2, 100, 1) + "{}" + "abc", "read body: unexpected EOF", 21},
      {"half a prefix", Prefix(0x4B, 0x49, 1, 0, 0, 0, 0).substr(0, 7), "unexpected EOF", 7},
  };
}

TEST(ReadMessage, RejectsBadPrefixesInOrderBeforeReadingOn) {
  for (const auto& c : BadStreams()) {
    SCOPED_TRACE(c.name);
    // Pieces of at most 5 bytes split the prefix into reads of 5, 5, 5 and 1, so ReadMessage has
    // to collect it before it can judge it.
    MemConn conn(c.stream, 5);
    auto m = ReadMessage(conn);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want_error);
    EXPECT_EQ(conn.consumed(), c.want_consumed);
  }
}

TEST(ReadMessage, LimitsAreInclusive) {
  // The JSON around the padding takes 21 characters, 19 before it and 2 after, so 16363 letters
  // bring the header to exactly 16384 bytes.
  std::string header = "{\"type\":\"x\",\"pad\":\"" + std::string(16384 - 21, 'p') + "\"}";
  ASSERT_EQ(header.size(), 16384u);
  std::string body(8388608, '\x5a');
  MemConn conn(Good(0, 3, header, body), 1 << 20);
  auto m = ReadMessage(conn);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->header_json, header);
  EXPECT_EQ(m->body.size(), 8388608u);
  EXPECT_EQ(m->body.data()[8388607], 0x5a);
}

TEST(ReadMessage, EmptyMessageOddFlagsAndReservedBytes) {
  // The reader passes on flag bits it doesn't know and ignores what the reserved bytes hold. Both
  // lengths are zero, so the message is complete after its prefix and nothing more may be waited
  // for.
  std::string stream = Prefix(0x4B, 0x49, 1, 0xF5, 0, 0, 0xFFFFFFFF, 0xBEEF);
  MemConn conn(stream, 3);
  auto m = ReadMessage(conn);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->flags, 0xF5);
  EXPECT_EQ(m->request_id, 0xFFFFFFFFu);
  EXPECT_TRUE(m->header_json.empty());
  EXPECT_TRUE(m->body.empty());
}

TEST(ReadMessage, EndOfStreamBetweenMessagesIsPlainEof) {
  MemConn conn(Good(kFlagResponse, 1, "{}") + Good(0, 0, R"({"type":"heartbeat"})"), 4);
  ASSERT_TRUE(ReadMessage(conn).ok());
  auto second = ReadMessage(conn);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->header_json, R"({"type":"heartbeat"})");
  // The stream ends exactly on a message boundary, so the result is Eof itself. Ending after even
  // one byte of a prefix would give \"unexpected EOF\" instead, which lets callers tell a clean
  // end from a broken one.
  auto end = ReadMessage(conn);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(Eof()));
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(ReadMessage, ConnectionErrorsKeepTheirCause) {
  Error reset = Error::New("connection reset by peer");
  // The prefix promises 10 body bytes and 3 arrive before the error. The text gains the place
  // where reading stopped, while Is still finds the original cause beneath it.
  MemConn in_body(Prefix(0x4B, 0x49, 1, 0, 0, 10, 1) + "abc");
  in_body.set_read_error(reset);
  auto m = ReadMessage(in_body);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "read body: connection reset by peer");
  EXPECT_TRUE(m.error().Is(reset));

  MemConn in_prefix("");
  // At the start of a message there is no part to name, so the connection's error comes through
  // without added text.
  in_prefix.set_read_error(reset);
  auto p = ReadMessage(in_prefix);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "connection reset by peer");
}

TEST(ReadMessage, BodyIsSharedNotCopied) {
  MemConn conn(Good(0, 0, R"({"type":"frame"})", "jpegbytes"));
  auto m = ReadMessage(conn);
  ASSERT_TRUE(m.ok());
  const uint8_t* before = m->body.data();
  // Copying the handle must leave both copies pointing at the same storage; a frame can then be
  // passed around without copying its picture.
  SharedBytes copy = m->body;
  EXPECT_EQ(copy.data(), before);
}

TEST(ReadMessage, LargeBodiesStayIntactWhileBuffersAreReused) {
  // Bodies from 64 KiB up come from a pool of freed buffers; one still held
  // must never be handed out again.
  std::string stream;
  // The letter's code is added to the size, so the bodies have 100097 to 100100 bytes. All are
  // large enough for the pool, and no two are equal in length or content.
  for (char c : {'a', 'b', 'c', 'd'}) stream += Good(0, 0, R"({"type":"frame"})", std::string(100000 + c, c));
  MemConn conn(stream, 1 << 14);
  auto a = ReadMessage(conn);
  ASSERT_TRUE(a.ok());
  {
    // This message dies at the end of the block, which frees its buffer for the next reads, while
    // the first message keeps its own.
    auto b = ReadMessage(conn);
    ASSERT_TRUE(b.ok());
  }
  auto c = ReadMessage(conn);
  auto d = ReadMessage(conn);
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_EQ(a->body.view(), std::string(100000 + 'a', 'a'));
  EXPECT_EQ(c->body.view(), std::string(100000 + 'c', 'c'));
  EXPECT_EQ(d->body.view(), std::string(100000 + 'd', 'd'));
  EXPECT_NE(a->body.data(), c->body.data());
  EXPECT_NE(c->body.data(), d->body.data());
}

struct Sent {
  uint8_t flags;
  uint32_t id;
  std::string header;
  std::string body;
};

std::string Stream(const std::vector<Sent>& sent) {
  std::string stream;
  for (const auto& m : sent) stream += Good(m.flags, m.id, m.header, m.body);
  return stream;
}

// Reads every message and then the end of the stream; all messages are
// kept until the end, so a body buffer handed out twice would show.
void ExpectReadsBack(MemConn& conn, const std::vector<Sent>& sent) {
  MessageReader reader(conn);
  std::vector<Message> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    Message m;
    // The failure branch leaves only this helper, not the test that called it, so a caller's loop
    // goes on with its next combination.
    Error e = reader.Next(m);
    ASSERT_FALSE(e) << "message " << i << ": " << e.message();
    got.push_back(std::move(m));
  }
  Message end;
  Error e = reader.Next(end);
  EXPECT_TRUE(e.Is(Eof())) << e.message();
  EXPECT_EQ(e.message(), "EOF");
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].flags, sent[i].flags);
    EXPECT_EQ(got[i].request_id, sent[i].id);
    EXPECT_EQ(got[i].header_json, sent[i].header);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies that may be a megabyte
    // long.
    EXPECT_TRUE(got[i].body.view() == sent[i].body) << "body of " << sent[i].body.size() << " bytes differs";
  }
}

std::string Body(size_t size, uint32_t seed) {
  std::string body(size, '\0');
  // 7 and 26 have no common factor, so the pattern runs through all 26 letters before it repeats,
  // and bytes that moved by less than that show up. The seed shifts it: with seed 1 a body starts
  // 'b', 'i', 'p'.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return body;
}

// Bodies that end inside the buffer, fill it exactly or pass its end, next to
// empty and header-only messages and the largest header, in pieces of many
// sizes, with and without reads that scatter over the body and the buffer.
TEST(MessageReader, ReadsBackToBackMessagesInAnyPieces) {
  constexpr size_t kBuf = MessageReader::kBufferSize;
  std::vector<Sent> sent;
  uint32_t id = 1;
  constexpr size_t kAhead = MessageReader::kReadAhead;
  for (size_t size : {size_t{0}, size_t{10}, kAhead - 1, kAhead, kAhead + 1, kBuf - 40, kBuf - 1, kBuf, kBuf + 1,
                      size_t{65536}, 2 * kBuf + 5, size_t{1} << 20, size_t{3}}) {
    // Flags cycle through 1, 2 and 0, and both header and body depend on the identifier, so a
    // mix-up between neighbouring messages can't pass as correct.
    sent.push_back(
        {static_cast<uint8_t>(id % 3), id, fmt::format(R"({{"type":"frame","index":{}}})", id), Body(size, id)});
    ++id;
  }
  sent.push_back({0, 0, "", ""});
  // Blanks are enough for a header here, because the reader hands the header on as text without
  // parsing it.
  sent.push_back({kFlagResponse, 99, std::string(kMaxHeaderJsonSize, ' '), "x"});
  sent.push_back({0, 100, "{}", Body(kBuf - kPrefixSize - 2, 5)});  // exactly one buffer, prefix included
  const std::string stream = Stream(sent);

  for (bool scatter : {true, false}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, kBuf / 2 + 3, kBuf + 17, SIZE_MAX}) {
      SCOPED_TRACE(fmt::format("pieces of {}, scatter {}", chunk, scatter));
      MemConn conn(stream, chunk);
      conn.set_scatter(scatter);
      ExpectReadsBack(conn, sent);
    }
  }
}

// Two pieces, cut at every byte of a stream of small messages (each of the
// prefix, header and body boundaries among them), and three pieces around a
// body larger than the buffer.
TEST(MessageReader, ReadsWhereverTheStreamIsCut) {
  const std::vector<Sent> sent = {{0, 0, R"({"type":"heartbeat"})", ""},
                                  {kFlagResponse, 7, R"({"type":"frame","index":1})", Body(40, 1)},
                                  {0, 0, "", ""},
                                  {kFlagError, 8, R"({"code":"X"})", "z"}};
  const std::string stream = Stream(sent);
  for (bool scatter : {true, false}) {
    // Cuts at 0 or at the very end would split nothing, so the loop covers the offsets strictly
    // inside the stream.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(fmt::format("cut at {}, scatter {}", cut, scatter));
      MemConn conn(stream);
      conn.set_scatter(scatter);
      conn.set_cuts({cut});
      ExpectReadsBack(conn, sent);
    }
  }

  constexpr size_t kBuf = MessageReader::kBufferSize;
  const std::vector<Sent> big = {{0, 1, R"({"type":"frame"})", Body(3 * kBuf, 2)}, {0, 2, R"({"a":1})", "tail"}};
  const std::string big_stream = Stream(big);
  // Taking the second message off the total gives the offset where it starts: its prefix, 7 bytes
  // of {\"a\":1} and the 4 bytes of \"tail\".
  const size_t first_end = big_stream.size() - (kPrefixSize + 7 + 4);
  // The first prefix ends at 16 and its 16-byte header at 32, so 17 falls just inside the header
  // and 33 just inside the body.
  for (size_t cut : {size_t{16}, size_t{17}, size_t{33}, kBuf - 1, kBuf, kBuf + 1, first_end - 1, first_end,
                     first_end + 1, first_end + kPrefixSize}) {
    SCOPED_TRACE(fmt::format("big body, cut at {}", cut));
    MemConn conn(big_stream);
    conn.set_cuts({cut, first_end});
    ExpectReadsBack(conn, big);
  }
}

// Small messages share reads, and a large body goes from the connection
// into its own storage: at most ReadAhead bytes of it pass through the
// reader's buffer, whether or not the connection scatters a read.
TEST(MessageReader, BatchesSmallMessagesAndReadsLargeBodiesInPlace) {
  // 36000 bytes in reads of ReadAhead; on the way the buffer's end is
  // reached and what is left of it moves to the front.
  std::vector<Sent> beats(1000, Sent{0, 0, R"({"type":"heartbeat"})", ""});
  MemConn small(Stream(beats));
  ExpectReadsBack(small, beats);
  // A read brings at most kReadAhead bytes here, which gives the lower bound. The four extra ones
  // allowed below leave room for a short last read and for the one that finds the end, which
  // MemConn counts too.
  EXPECT_GE(small.reads(), 36000 / MessageReader::kReadAhead);
  EXPECT_LE(small.reads(), 36000 / MessageReader::kReadAhead + 4);

  std::vector<Sent> frames;
  for (uint32_t i = 0; i < 4; ++i) frames.push_back({0, 0, R"({"type":"frame"})", Body(i == 2 ? 70000 : 1 << 20, i)});
  for (bool scatter : {true, false}) {
    SCOPED_TRACE(scatter ? "scattered reads" : "single-buffer reads");
    MemConn conn(Stream(frames));
    conn.set_scatter(scatter);
    MessageReader reader(conn);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      Message m;
      ASSERT_FALSE(reader.Next(m));
      ASSERT_TRUE(m.body.view() == frames[i].body);
      size_t in_place = 0;
      for (const auto& l : conn.landed()) {
        // A read counts as in place when it began inside the body's own storage. Bytes that were
        // first read into the reader's buffer and then copied over don't appear here.
        if (l.at >= m.body.data() && l.at < m.body.data() + m.body.size()) in_place += l.n;
      }
      EXPECT_GE(in_place, m.body.size() - MessageReader::kReadAhead);
    }
    // Scattered: the first prefix, then one read per body that also brings
    // the next prefix. Single-buffer: a prefix and a body each.
    EXPECT_EQ(conn.reads(), scatter ? 1u + frames.size() : 2 * frames.size());
  }
}

TEST(MessageReader, FailsAsReadMessageDoes) {
  for (const auto& c : BadStreams()) {
    SCOPED_TRACE(c.name);
    // With no limit on a piece, the bytes after a bad prefix are in the buffer already, and the
    // error must still be the same as when they trickle in.
    for (size_t chunk : {size_t{5}, SIZE_MAX}) {
      MemConn conn(c.stream, chunk);
      MessageReader reader(conn);
      Message m;
      Error e = reader.Next(m);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.want_error);
      // None of the rows expects a plain \"EOF\", so this checks that a stream cut inside a
      // message is never taken for a clean end.
      EXPECT_EQ(e.Is(Eof()), c.want_error == "EOF");
    }
  }
  // After good messages, with the connection's own error, where it meets the
  // prefix, the header and the body (a short one in the buffer, a long one
  // read in place).
  Error reset = Error::New("connection reset by peer");
  struct Case {
    std::string rest;
    std::string want;
  } cases[] = {
      {"", "connection reset by peer"},
      {Prefix(0x4B, 0x49, 1, 0, 0, 0, 0).substr(0, 9), "connection reset by peer"},
      {Prefix(0x4B, 0x49, 1, 0, 9, 0, 1) + "{}", "read header JSON: connection reset by peer"},
      {Prefix(0x4B, 0x49, 1, 0, 0, 10, 1) + "abc", "read body: connection reset by peer"},
      {Prefix(0x4B, 0x49, 1, 0, 0, 1 << 20, 1) + Body(MessageReader::kBufferSize * 2, 3),
       "read body: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    MemConn conn(Good(0, 1, "{}") + Good(0, 2, "{}", "body") + c.rest, 4096);
    conn.set_read_error(reset);
    MessageReader reader(conn);
    Message m;
    ASSERT_FALSE(reader.Next(m));
    // The same Message is filled again, so the second body has to replace whatever the first call
    // left there.
    ASSERT_FALSE(reader.Next(m));
    EXPECT_EQ(m.body.view(), "body");
    Error e = reader.Next(m);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(e.Is(reset));
  }
}

}  // namespace
}  // namespace kiv::camera
