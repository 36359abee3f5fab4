/*
 * Supplies the stream error sentinels and the read-exactly loop. Error::Is matches sentinels by
 * identity, so each function must keep returning its one static object.
 */
#include "common/conn.h"

namespace kiv {

const Error& Eof() {
  static const Error kSentinel = Error::New("EOF");
  return kSentinel;
}

const Error& UnexpectedEof() {
  static const Error kSentinel = Error::New("unexpected EOF");
  return kSentinel;
}

const Error& TimeoutError() {
  static const Error kSentinel = Error::New("i/o timeout");
  return kSentinel;
}

const Error& ClosedError() {
  static const Error kSentinel = Error::New("use of closed network connection");
  return kSentinel;
}

Error ReadFull(Conn& conn, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(p + got, n - got);
    if (!r.ok()) {
      Error e = r.error();
      // Asking for 8 bytes and getting 5 before the end gives UnexpectedEof; n = 0 succeeds
      // without reading.
      if (e.Is(Eof()) && got > 0) return UnexpectedEof();
      return e;
    }
    got += *r;
  }
  return Error();
}

}  // namespace kiv
