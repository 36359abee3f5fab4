#include "camera/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/quote.h"

namespace kiv::camera {

using nlohmann::ordered_json;

namespace {

// Frame bodies of a stream arrive one after another at similar sizes. Reusing
// the freed ones spares the allocator handing their pages back to the system
// and the page faults of taking them again, which cost about as much as the
// copy out of the socket for megabyte frames. A leaf lock: nothing is taken
// while it is held.
class BodyPool {
 public:
  static constexpr size_t kMinPooled = 64 * 1024;
  static constexpr size_t kMaxPooledBytes = 32 << 20;
  static constexpr size_t kMaxPooledBuffers = 16;

  static BodyPool& Get() {
    static auto* pool = new BodyPool();  // never destroyed: bodies may outlive static destruction
    return *pool;
  }

  // A buffer of at least n bytes and its capacity.
  std::pair<uint8_t*, size_t> Take(size_t n) {
    {
      std::lock_guard lock(mu_);
      // The smallest free buffer that fits without wasting more than half;
      // among equals the most recently freed, whose bytes are likeliest
      // still in the cache.
      auto best = free_.rend();
      for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
        if (it->second >= n && it->second / 2 <= n && (best == free_.rend() || it->second < best->second)) best = it;
      }
      if (best != free_.rend()) {
        auto taken = *best;
        free_.erase(std::next(best).base());
        pooled_bytes_ -= taken.second;
        return taken;
      }
    }
    return {new uint8_t[n], n};
  }

  // The most recently freed buffers are kept, so the pool follows a stream
  // whose frame size changes.
  void Give(uint8_t* p, size_t capacity) {
    std::vector<uint8_t*> evicted;
    {
      std::lock_guard lock(mu_);
      free_.emplace_back(p, capacity);
      pooled_bytes_ += capacity;
      while (free_.size() > kMaxPooledBuffers || pooled_bytes_ > kMaxPooledBytes) {
        evicted.push_back(free_.front().first);
        pooled_bytes_ -= free_.front().second;
        free_.pop_front();
      }
    }
    for (uint8_t* e : evicted) delete[] e;
  }

 private:
  std::mutex mu_;                                 // guards free_ and pooled_bytes_
  std::deque<std::pair<uint8_t*, size_t>> free_;  // oldest first
  size_t pooled_bytes_ = 0;
};

}  // namespace

SharedBytes SharedBytes::Allocate(size_t n, uint8_t** writable) {
  SharedBytes b;
  if (n == 0) {
    *writable = nullptr;
    return b;
  }
  // Left uninitialised: the reader fills it at once, and zeroing a
  // megabyte-sized frame would cost as much as the copy out of the socket.
  if (n < BodyPool::kMinPooled) {
    std::shared_ptr<uint8_t[]> p = std::make_shared_for_overwrite<uint8_t[]>(n);
    *writable = p.get();
    b.data_ = std::move(p);
  } else {
    auto [p, capacity] = BodyPool::Get().Take(n);
    *writable = p;
    b.data_ = std::shared_ptr<const uint8_t[]>(
        p, [capacity = capacity](const uint8_t* q) { BodyPool::Get().Give(const_cast<uint8_t*>(q), capacity); });
  }
  b.size_ = n;
  return b;
}

SharedBytes SharedBytes::Copy(std::span<const uint8_t> bytes) {
  uint8_t* w = nullptr;
  SharedBytes b = Allocate(bytes.size(), &w);
  if (!bytes.empty()) std::memcpy(w, bytes.data(), bytes.size());
  return b;
}

namespace {

// nlohmann escapes only what JSON requires; peers that embed our JSON in
// HTML or scripts expect "<", ">", "&", U+2028 and U+2029 escaped as well.
// They can occur only inside strings, so a plain substitution is exact.
std::string EscapeHTMLChars(std::string s) {
  if (s.find_first_of("<>&\xE2") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Field readers for lenient decoding: absent or null leaves the field alone,
// keys match exactly, and a value of another kind fails the header.
const ordered_json* Field(const ordered_json& obj, const char* key, json::Kind kind, std::string_view want) {
  const ordered_json* v = nullptr;
  switch (json::Lookup(obj, key, json::Rules{}, kind, &v)) {
    case json::Found::kAbsent:
      return nullptr;
    case json::Found::kValue:
      return v;
    case json::Found::kOutOfRange:
      throw std::invalid_argument(fmt::format("field {} is out of range", key));
    case json::Found::kWrongKind:
      break;
  }
  throw std::invalid_argument(fmt::format("field {} is not {}", key, want));
}

void ReadString(const ordered_json& obj, const char* key, std::string& out) {
  if (auto* v = Field(obj, key, json::Kind::kString, "a string")) out = v->get<std::string>();
}

void ReadInt(const ordered_json& obj, const char* key, int64_t& out) {
  if (auto* v = Field(obj, key, json::Kind::kInt64, "an integer")) out = v->get<int64_t>();
}

void ReadBool(const ordered_json& obj, const char* key, bool& out) {
  if (auto* v = Field(obj, key, json::Kind::kBool, "a boolean")) out = v->get<bool>();
}

// Fills a record from a parsed header (null counts as an empty object).
template <class T, class Fill>
Result<T> RecordFrom(const ordered_json& v, Fill fill) {
  T rec{};
  if (v.is_null()) return rec;
  if (!v.is_object()) return Error::New("header is not a JSON object");
  try {
    fill(v, rec);
    return rec;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class T, class Fill>
Result<T> ParseRecord(std::string_view json, Fill fill) {
  auto v = ParseHeaderJSON(json);
  if (!v.ok()) return v.error();
  return RecordFrom<T>(*v, fill);
}

void FillBase(const ordered_json& v, BaseHeader& r) { ReadString(v, "type", r.type); }

void FillEvent(const ordered_json& v, EventHeader& r) {
  ReadString(v, "type", r.type);
  ReadString(v, "event_type", r.event_type);
  ReadInt(v, "ts_ms", r.ts_ms);
  if (const ordered_json* detail = Field(v, "detail", json::Kind::kAny, "a value")) {
    auto text = EncodeJSON(*detail);
    if (!text.ok()) throw std::invalid_argument(text.error().message());
    r.detail = std::move(*text);
  }
}

void FillFrame(const ordered_json& v, FrameHeader& r) {
  ReadString(v, "type", r.type);
  ReadInt(v, "ts_ms", r.ts_ms);
  ReadInt(v, "index", r.index);
  ReadInt(v, "width", r.width);
  ReadInt(v, "height", r.height);
  ReadString(v, "format", r.format);
}

}  // namespace

ordered_json ToJSON(const BaseHeader& h) { return ordered_json{{"type", h.type}}; }
ordered_json ToJSON(const CmdCaptureHeader& h) { return ordered_json{{"type", h.type}}; }
ordered_json ToJSON(const CmdGetStatusHeader& h) { return ordered_json{{"type", h.type}}; }
ordered_json ToJSON(const CmdSetFPSHeader& h) { return ordered_json{{"type", h.type}, {"fps", h.fps}}; }
ordered_json ToJSON(const CmdSetQualityHeader& h) { return ordered_json{{"type", h.type}, {"quality", h.quality}}; }
ordered_json ToJSON(const CmdPrivacyHeader& h) { return ordered_json{{"type", h.type}, {"enabled", h.enabled}}; }
ordered_json ToJSON(const HeartbeatHeader& h) { return ordered_json{{"type", h.type}}; }
ordered_json ToJSON(const ErrorHeader& h) {
  return ordered_json{{"type", h.type}, {"code", h.code}, {"message", h.message}};
}

ordered_json ToJSON(const EventHeader& h) {
  ordered_json j = ordered_json::object();
  j["type"] = h.type;
  j["event_type"] = h.event_type;
  j["ts_ms"] = h.ts_ms;
  if (!h.detail.empty()) {
    // Held as raw text; text that is not JSON goes out as a string so the
    // message stays well-formed.
    ordered_json detail = ordered_json::parse(h.detail, nullptr, false);
    j["detail"] = detail.is_discarded() ? ordered_json(h.detail) : detail;
  }
  return j;
}

ordered_json ToJSON(const FrameHeader& h) {
  ordered_json j = ordered_json::object();
  j["type"] = h.type;
  j["ts_ms"] = h.ts_ms;
  j["index"] = h.index;
  j["width"] = h.width;
  j["height"] = h.height;
  j["format"] = h.format;
  return j;
}

Result<ordered_json> ParseHeaderJSON(std::string_view json) {
  try {
    return ordered_json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<BaseHeader> BaseHeaderFrom(const ordered_json& v) { return RecordFrom<BaseHeader>(v, FillBase); }
Result<EventHeader> EventHeaderFrom(const ordered_json& v) { return RecordFrom<EventHeader>(v, FillEvent); }
Result<FrameHeader> FrameHeaderFrom(const ordered_json& v) { return RecordFrom<FrameHeader>(v, FillFrame); }

Result<BaseHeader> ParseBaseHeader(std::string_view json) { return ParseRecord<BaseHeader>(json, FillBase); }

Result<ErrorHeader> ParseErrorHeader(std::string_view json) {
  return ParseRecord<ErrorHeader>(json, [](const ordered_json& v, ErrorHeader& r) {
    ReadString(v, "type", r.type);
    ReadString(v, "code", r.code);
    ReadString(v, "message", r.message);
  });
}

Result<EventHeader> ParseEventHeader(std::string_view json) { return ParseRecord<EventHeader>(json, FillEvent); }

Result<FrameHeader> ParseFrameHeader(std::string_view json) { return ParseRecord<FrameHeader>(json, FillFrame); }

Result<CmdSetFPSHeader> ParseCmdSetFPSHeader(std::string_view json) {
  return ParseRecord<CmdSetFPSHeader>(json, [](const ordered_json& v, CmdSetFPSHeader& r) {
    r.type.clear();
    ReadString(v, "type", r.type);
    ReadInt(v, "fps", r.fps);
  });
}

Result<CmdSetQualityHeader> ParseCmdSetQualityHeader(std::string_view json) {
  return ParseRecord<CmdSetQualityHeader>(json, [](const ordered_json& v, CmdSetQualityHeader& r) {
    r.type.clear();
    ReadString(v, "type", r.type);
    ReadInt(v, "quality", r.quality);
  });
}

Result<CmdPrivacyHeader> ParseCmdPrivacyHeader(std::string_view json) {
  return ParseRecord<CmdPrivacyHeader>(json, [](const ordered_json& v, CmdPrivacyHeader& r) {
    r.type.clear();
    ReadString(v, "type", r.type);
    ReadBool(v, "enabled", r.enabled);
  });
}

Result<std::string> EncodeJSON(const ordered_json& value) {
  try {
    return EscapeHTMLChars(value.dump());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> EncodeMessage(uint8_t flags, uint32_t request_id, const ordered_json& header,
                                  std::span<const uint8_t> body) {
  auto json = EncodeJSON(header);
  if (!json.ok()) return Error::Wrap(json.error(), "marshal header");
  const std::string& h = *json;
  std::string msg(kPrefixSize + h.size() + body.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(msg.data());
  p[0] = kMagicByte0;
  p[1] = kMagicByte1;
  p[2] = kProtocolVersion;
  p[3] = flags;
  PutU16(p + 4, static_cast<uint16_t>(h.size()));
  PutU32(p + 8, static_cast<uint32_t>(body.size()));
  PutU32(p + 12, request_id);
  std::memcpy(p + kPrefixSize, h.data(), h.size());
  if (!body.empty()) std::memcpy(p + kPrefixSize + h.size(), body.data(), body.size());
  return msg;
}

Error WriteMessageJSON(Conn& conn, uint8_t flags, uint32_t request_id, const ordered_json& header,
                       std::span<const uint8_t> body) {
  auto msg = EncodeMessage(flags, request_id, header, body);
  if (!msg.ok()) return msg.error();
  auto w = conn.Write(msg->data(), msg->size());
  return w.error();
}

namespace {

// Reads the parts of one message and enforces its progress rule: after the
// first byte, each window must bring the rule's bytes, or the read deadline
// that ends the window cuts the read short.
class MessageReads {
 public:
  MessageReads(Conn& conn, const MessageProgress& progress) : conn_(conn), progress_(progress) {}
  ~MessageReads() {
    if (started_) conn_.SetReadDeadline(std::nullopt);
  }
  MessageReads(const MessageReads&) = delete;
  MessageReads& operator=(const MessageReads&) = delete;

  // As ReadFull: the end of the stream before the first byte is Eof(),
  // after some bytes UnexpectedEof().
  Error ReadFull(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
      auto r = conn_.Read(p + got, n - got);
      if (!r.ok()) {
        Error e = r.error();
        if (e.Is(Eof()) && got > 0) return UnexpectedEof();
        return e;
      }
      got += *r;
      Arrived(*r);
    }
    return Error();
  }

 private:
  void Arrived(size_t n) {
    if (progress_.window <= std::chrono::nanoseconds::zero()) return;
    if (started_) {
      in_window_ += n;
      if (in_window_ < progress_.bytes) return;
    }
    // The message has begun, or this window brought enough: a new window.
    started_ = true;
    in_window_ = 0;
    conn_.SetReadDeadline(Clock::now() + progress_.window);
  }

  Conn& conn_;
  const MessageProgress progress_;
  bool started_ = false;
  size_t in_window_ = 0;
};

// The prefix checks, in their order; on success the lengths of what follows.
Error CheckPrefix(const uint8_t* prefix, Message& m, size_t& header_len, size_t& body_len) {
  if (prefix[0] != kMagicByte0 || prefix[1] != kMagicByte1) {
    return Error::New(fmt::format("invalid magic: {}{}", QuoteByte(prefix[0]), QuoteByte(prefix[1])));
  }
  if (prefix[2] != kProtocolVersion) {
    return Error::New(fmt::format("unsupported protocol version: {}", prefix[2]));
  }
  m.flags = prefix[3];
  m.request_id = GetU32(prefix + 12);
  header_len = GetU16(prefix + 4);
  if (header_len > kMaxHeaderJsonSize) {
    return Error::New(fmt::format("header JSON too large: {} bytes", header_len));
  }
  body_len = GetU32(prefix + 8);
  if (body_len > kMaxBodySize) {
    return Error::New(fmt::format("body too large: {} bytes", body_len));
  }
  return Error();
}

}  // namespace

Result<Message> ReadMessage(Conn& conn, const MessageProgress& progress) {
  MessageReads reads(conn, progress);
  uint8_t prefix[kPrefixSize];
  if (Error e = reads.ReadFull(prefix, kPrefixSize)) return e;

  Message m;
  size_t header_len = 0, body_len = 0;
  if (Error e = CheckPrefix(prefix, m, header_len, body_len)) return e;

  if (header_len > 0) {
    m.header_json.resize(header_len);
    if (Error e = reads.ReadFull(m.header_json.data(), header_len)) {
      return Error::Wrap(e.Is(Eof()) ? UnexpectedEof() : e, "read header JSON");
    }
  }
  if (body_len > 0) {
    uint8_t* w = nullptr;
    m.body = SharedBytes::Allocate(body_len, &w);
    if (Error e = reads.ReadFull(w, body_len)) {
      return Error::Wrap(e.Is(Eof()) ? UnexpectedEof() : e, "read body");
    }
  }
  return m;
}

MessageReader::MessageReader(Conn& conn, const MessageProgress& progress)
    : conn_(conn), progress_(progress), buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

void MessageReader::Arrived(size_t n) {
  if (progress_.window <= std::chrono::nanoseconds::zero()) return;
  if (started_) {
    in_window_ += n;
    if (in_window_ < progress_.bytes) return;
  }
  // The message has begun, or this window brought enough: a new window.
  started_ = true;
  in_window_ = 0;
  conn_.SetReadDeadline(Clock::now() + progress_.window);
}

void MessageReader::EndMessage() {
  if (!started_) return;
  started_ = false;
  conn_.SetReadDeadline(std::nullopt);
}

Error MessageReader::Fill(size_t n) {
  if (end_ - begin_ >= n) return Error();
  if (kBufferSize - begin_ < n) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    // Never 0: the room from begin_ holds n.
    const size_t want = std::min(kBufferSize - end_, std::max(n - (end_ - begin_), kReadAhead));
    auto r = conn_.Read(buf_.get() + end_, want);
    if (!r.ok()) {
      Error e = r.error();
      if (e.Is(Eof()) && end_ > begin_) return UnexpectedEof();
      return e;
    }
    end_ += *r;
    Arrived(*r);
  }
  return Error();
}

Error MessageReader::ReadBody(uint8_t* p, size_t n) {
  // The buffer is empty here: a read may bring up to ReadAhead past the body.
  begin_ = end_ = 0;
  size_t got = 0;
  while (got < n) {
    const iovec iov[2] = {{p + got, n - got}, {buf_.get(), kReadAhead}};
    auto r = conn_.ReadV(iov, 2);
    if (!r.ok()) {
      Error e = r.error();
      return e.Is(Eof()) ? UnexpectedEof() : e;
    }
    Arrived(*r);
    if (*r > n - got) {
      end_ = *r - (n - got);
      got = n;
    } else {
      got += *r;
    }
  }
  return Error();
}

Error MessageReader::Next(Message& m) {
  struct Ender {
    MessageReader* r;
    ~Ender() { r->EndMessage(); }
  } ender{this};
  // Bytes of this message already buffered: it has begun.
  if (end_ > begin_) Arrived(0);

  if (Error e = Fill(kPrefixSize)) return e;
  size_t header_len = 0, body_len = 0;
  m.header_json.clear();
  m.body = SharedBytes();
  if (Error e = CheckPrefix(buf_.get() + begin_, m, header_len, body_len)) return e;
  begin_ += kPrefixSize;

  if (header_len > 0) {
    if (Error e = Fill(header_len)) return Error::Wrap(e.Is(Eof()) ? UnexpectedEof() : e, "read header JSON");
    m.header_json.assign(reinterpret_cast<const char*>(buf_.get() + begin_), header_len);
    begin_ += header_len;
  }
  if (body_len > 0) {
    uint8_t* w = nullptr;
    m.body = SharedBytes::Allocate(body_len, &w);
    const size_t buffered = std::min(end_ - begin_, body_len);
    std::memcpy(w, buf_.get() + begin_, buffered);
    begin_ += buffered;
    if (buffered < body_len) {
      if (Error e = ReadBody(w + buffered, body_len - buffered)) return Error::Wrap(e, "read body");
    }
  }
  if (begin_ == end_) begin_ = end_ = 0;
  return Error();
}

}  // namespace kiv::camera
