// The camera wire format: a 16-byte prefix, a JSON header and an optional
// binary body, in both directions over one TCP connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/conn.h"
#include "common/error.h"

namespace kiv::camera {

inline constexpr uint8_t kMagicByte0 = 0x4B;  // 'K'
inline constexpr uint8_t kMagicByte1 = 0x49;  // 'I'
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kPrefixSize = 16;

inline constexpr uint8_t kFlagResponse = 0x01;
inline constexpr uint8_t kFlagError = 0x02;

// The reader refuses anything larger, so one message can never make the
// client allocate more than PrefixSize + MaxHeaderJSONSize + MaxBodySize.
inline constexpr size_t kMaxHeaderJsonSize = 16384;
inline constexpr size_t kMaxBodySize = 8388608;

// Immutable bytes shared by every holder without copying: a message body goes
// from the socket to the frame queue, the latest frame and HTTP clients as the
// one buffer it was read into.
class SharedBytes {
 public:
  SharedBytes() = default;
  // An uninitialised buffer of n bytes; *writable points at it until it is shared.
  static SharedBytes Allocate(size_t n, uint8_t** writable);
  static SharedBytes Copy(std::span<const uint8_t> bytes);

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

// One message as read off the wire; the header JSON is left unparsed.
struct Message {
  uint8_t flags = 0;
  uint32_t request_id = 0;
  std::string header_json;
  SharedBytes body;
};

// Header records. Keys and their order on the wire are fixed by the cameras.
struct BaseHeader {
  std::string type;
};
struct CmdCaptureHeader {
  std::string type = "cmd_capture";
};
struct CmdGetStatusHeader {
  std::string type = "cmd_get_status";
};
struct CmdSetFPSHeader {
  std::string type = "cmd_set_fps";
  int64_t fps = 0;
};
struct CmdSetQualityHeader {
  std::string type = "cmd_set_quality";
  int64_t quality = 0;
};
struct CmdPrivacyHeader {
  std::string type = "cmd_privacy";
  bool enabled = false;
};
struct HeartbeatHeader {
  std::string type = "heartbeat";
};
struct ErrorHeader {
  std::string type;
  std::string code;
  std::string message;
};
struct EventHeader {
  std::string type;
  std::string event_type;
  int64_t ts_ms = 0;
  std::string detail;  // raw JSON text; left out of the JSON when empty
};
struct FrameHeader {
  std::string type;
  int64_t ts_ms = 0;
  int64_t index = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string format;
};

nlohmann::ordered_json ToJSON(const BaseHeader& h);
nlohmann::ordered_json ToJSON(const CmdCaptureHeader& h);
nlohmann::ordered_json ToJSON(const CmdGetStatusHeader& h);
nlohmann::ordered_json ToJSON(const CmdSetFPSHeader& h);
nlohmann::ordered_json ToJSON(const CmdSetQualityHeader& h);
nlohmann::ordered_json ToJSON(const CmdPrivacyHeader& h);
nlohmann::ordered_json ToJSON(const HeartbeatHeader& h);
nlohmann::ordered_json ToJSON(const ErrorHeader& h);
nlohmann::ordered_json ToJSON(const EventHeader& h);
nlohmann::ordered_json ToJSON(const FrameHeader& h);

// Reads a header record leniently: unknown keys are ignored, absent keys and
// null leave a field empty or zero; malformed JSON or a value of the wrong
// type is an error.
Result<BaseHeader> ParseBaseHeader(std::string_view json);
Result<ErrorHeader> ParseErrorHeader(std::string_view json);
Result<EventHeader> ParseEventHeader(std::string_view json);
Result<FrameHeader> ParseFrameHeader(std::string_view json);
Result<CmdSetFPSHeader> ParseCmdSetFPSHeader(std::string_view json);
Result<CmdSetQualityHeader> ParseCmdSetQualityHeader(std::string_view json);
Result<CmdPrivacyHeader> ParseCmdPrivacyHeader(std::string_view json);

// The same, in two steps, for a reader that looks at one header as more
// than one record.
Result<nlohmann::ordered_json> ParseHeaderJSON(std::string_view json);
Result<BaseHeader> BaseHeaderFrom(const nlohmann::ordered_json& header);
Result<EventHeader> EventHeaderFrom(const nlohmann::ordered_json& header);
Result<FrameHeader> FrameHeaderFrom(const nlohmann::ordered_json& header);

// Compact JSON with "<", ">" and "&" written as \u003c, \u003e, \u0026.
Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// Writes one whole message with a single Write call.
Error WriteMessageJSON(Conn& conn, uint8_t flags, uint32_t request_id, const nlohmann::ordered_json& header,
                       std::span<const uint8_t> body = {});

template <class Header>
Error WriteMessage(Conn& conn, uint8_t flags, uint32_t request_id, const Header& header,
                   std::span<const uint8_t> body = {}) {
  return WriteMessageJSON(conn, flags, request_id, ToJSON(header), body);
}

// Builds the bytes of one message (used by WriteMessage and by test peers).
Result<std::string> EncodeMessage(uint8_t flags, uint32_t request_id, const nlohmann::ordered_json& header,
                                  std::span<const uint8_t> body = {});

// How a message must keep coming once its first byte is in: every `window`
// has to bring at least `bytes` more of it (or the rest of it, when less is
// left). A message that falls behind fails the read with the connection's
// "i/o timeout". The wait for a message's first byte is never limited. A zero
// window checks nothing.
struct MessageProgress {
  std::chrono::nanoseconds window{0};
  size_t bytes = 0;
};

// Reads exactly one message. The prefix is checked whole before anything
// after it is read; a failure leaves the stream position undefined. With a
// progress rule the connection's read deadline is used for it while the
// message arrives and cleared once it is in (or has failed).
Result<Message> ReadMessage(Conn& conn, const MessageProgress& progress = {});

// Reads message after message from one connection, as ReadMessage does (the
// same checks in the same order, the same errors, the same progress rule),
// with fewer reads. Prefixes, headers and small messages come out of a
// buffer of its own, each read into it asking for what is missing and at
// least ReadAhead bytes more, so a run of small messages costs a read per
// ReadAhead bytes. A body is read straight into its own storage; the read
// that ends it is scattered over ReadAhead bytes of the buffer too (where
// the connection can), which brings the prefix and header of the frame that
// follows. A frame stream thus costs about one read per frame, and at most
// ReadAhead bytes of a body pass through the buffer (are copied twice). It
// reads past the message it returns, so the connection belongs to it for as
// long as it reads.
class MessageReader {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;
  static constexpr size_t kReadAhead = 1024;
  static_assert(kBufferSize >= kPrefixSize + kMaxHeaderJsonSize);

  explicit MessageReader(Conn& conn, const MessageProgress& progress = {});
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message into *m; the header text reuses m's storage. The end of
  // the stream between messages is Eof(). After an error the stream position
  // is undefined, as with ReadMessage.
  Error Next(Message& m);

 private:
  // Until at least n bytes are buffered (n <= BufferSize).
  Error Fill(size_t n);
  // Reads the rest of a body into [p, p + n), the end of the read that
  // completes it into the (then empty) buffer.
  Error ReadBody(uint8_t* p, size_t n);
  void Arrived(size_t n);
  void EndMessage();

  Conn& conn_;
  const MessageProgress progress_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;  // unconsumed bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool started_ = false;  // a message has begun and its window runs
  size_t in_window_ = 0;
};

}  // namespace kiv::camera
