// Stream connections and diallers. A Conn is one bidirectional byte stream:
// an OS TCP socket, or a TCP connection through the mesh node's userspace
// stack. Close may be called from any thread and wakes a blocked Read or Write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/scope.h"

namespace kiv {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one and at most n bytes. The end of the stream is the
  // error Eof(); a passed read deadline is TimeoutError().
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Reads at least one byte into the buffers in order, filling each before
  // the next, as Read does. This one reads into the first non-empty buffer
  // alone; a connection that can scatter one read over all of them does.
  virtual Result<size_t> ReadV(const iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
      if (iov[i].iov_len > 0) return Read(iov[i].iov_base, iov[i].iov_len);
    }
    return size_t{0};
  }
  // Has `hook` called on the reading task each time a Read or ReadV finds
  // nothing to read and is about to wait for the peer (not when bytes are
  // already there), so a reader that hands its results on in batches can
  // hand them on before it waits. False for a connection that cannot tell:
  // the hook is then never called. Set before reading begins.
  virtual bool SetReadWaitHook(std::function<void()> hook) {
    (void)hook;
    return false;
  }
  // Writes all n bytes or fails; a passed write deadline is TimeoutError().
  virtual Result<size_t> Write(const void* buf, size_t n) = 0;
  // nullopt clears the deadline. A deadline applies to calls under way too.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Ends the stream in both directions; later calls fail with ClosedError().
  virtual Error Close() = 0;
  // Ends our sending side only (the peer reads the end of the stream).
  virtual Error CloseWrite() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Anything that opens stream connections within a cancellation scope.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp" (also "tcp4"/"tcp6"); address is "host:port" or "[v6]:port".
  virtual Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                                    std::string_view address) = 0;
};

// Sentinels, tested with Error::Is.
const Error& Eof();           // "EOF"
const Error& UnexpectedEof(); // "unexpected EOF": the stream ended inside a read-exactly
const Error& TimeoutError();  // "i/o timeout"
const Error& ClosedError();   // "use of closed network connection"

// Reads exactly n bytes. The end of the stream before the first byte gives
// Eof(); after some bytes but before n, UnexpectedEof().
Error ReadFull(Conn& conn, void* buf, size_t n);

}  // namespace kiv
