/*
 * Builds and takes apart DERP frames. The encoders put a five-byte header before a payload; on the
 * receiving side Feed appends raw stream bytes to a buffer and Next cuts whole frames from it,
 * with pos_ marking how far it has read. The payload of a frame then goes to the parser for its
 * type, which checks the length before it reads a field. The hex helpers turn keys into text and
 * back.
 */
#include "mesh/derp/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mesh/disco/envelope.h"

namespace kiv::mesh::derp {

namespace {

// Writes the low 32 bits of len, highest byte first, so len must fit in 32 bits. A payload of 300
// bytes (0x12C) gives 00 00 01 2C after the type.
void PutHeader(std::vector<uint8_t>& out, FrameType type, size_t len) {
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(static_cast<uint8_t>(len >> 24));
  out.push_back(static_cast<uint8_t>(len >> 16));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
}

// Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
// overflow when shifted by 24. Four readable bytes are the caller's duty.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Key KeyAt(const uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}


}  // namespace

std::vector<uint8_t> EncodeFrame(FrameType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + payload.size());
  PutHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> EncodeKeyedFrame(FrameType type, const Key& key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + key.size() + data.size());
  // The key counts as payload: 100 bytes of data give a length field of 132.
  PutHeader(out, type, key.size() + data.size());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void FrameDecoder::Feed(std::span<const uint8_t> bytes) {
  // Compact only when the consumed prefix dominates, so a stream of small
  // frames does not memmove on every read.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    // With 100 bytes buffered and 60 consumed, the last 40 move to the front; with 30 consumed,
    // nothing moves.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  size_t avail = buf_.size() - pos_;
  if (avail < kFrameHeaderLen) return std::optional<Frame>();
  const uint8_t* p = buf_.data() + pos_;
  uint32_t len = GetU32(p + 1);
  // Tested before waiting for the payload, so five bytes are enough to refuse an oversized frame.
  // pos_ stays put, so later calls meet the same header and fail again.
  if (len > max_len_) {
    return Error::New(fmt::format("derp: frame of type 0x{:02x} too long ({} bytes, limit {})", p[0], len, max_len_));
  }
  if (avail < kFrameHeaderLen + len) return std::optional<Frame>();
  // The payload is copied, so the frame stays valid when buf_ changes. Unknown type bytes pass
  // through for the caller to judge.
  Frame f{static_cast<FrameType>(p[0]), std::vector<uint8_t>(p + kFrameHeaderLen, p + kFrameHeaderLen + len)};
  pos_ += kFrameHeaderLen + len;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Frame>(std::move(f));
}

std::vector<uint8_t> ServerKeyPayload(const Key& server_key) {
  std::vector<uint8_t> out(kMagic.size() + server_key.size());
  auto next = std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::copy(server_key.begin(), server_key.end(), next);
  return out;
}

std::vector<uint8_t> PeerGonePayload(const Key& peer, PeerGoneReason reason) {
  std::vector<uint8_t> out(peer.begin(), peer.end());
  out.push_back(static_cast<uint8_t>(reason));
  return out;
}

Result<Key> ParseServerKey(std::span<const uint8_t> payload) {
  // 40 bytes are needed: 8 of magic and 32 of key. Bytes after them are ignored.
  if (payload.size() < kMagic.size() + kKeyLen) {
    return Error::New(fmt::format("derp: server key frame too short ({} bytes)", payload.size()));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), payload.begin())) return Error::New("derp: bad server magic");
  return KeyAt(payload.data() + kMagic.size());
}

Result<KeyedPacket> ParseKeyedPacket(std::span<const uint8_t> payload) {
  if (payload.size() < kKeyLen) {
    return Error::New(fmt::format("derp: packet frame too short ({} bytes)", payload.size()));
  }
  if (payload.size() - kKeyLen > kMaxPacketSize) {
    return Error::New(fmt::format("derp: packet too large ({} bytes)", payload.size() - kKeyLen));
  }
  // data is a view into payload and must not outlive it. A payload of exactly 32 bytes gives empty
  // data.
  return KeyedPacket{KeyAt(payload.data()), payload.subspan(kKeyLen)};
}

Result<PeerGone> ParsePeerGone(std::span<const uint8_t> payload) {
  if (payload.size() < kKeyLen) {
    return Error::New(fmt::format("derp: peer gone frame too short ({} bytes)", payload.size()));
  }
  PeerGone g{KeyAt(payload.data())};
  // The reason byte is optional; a frame with only the key keeps the default, kDisconnected.
  if (payload.size() > kKeyLen) g.reason = static_cast<PeerGoneReason>(payload[kKeyLen]);
  return g;
}

Result<PingData> ParsePingData(std::span<const uint8_t> payload) {
  PingData d;
  if (payload.size() < d.size()) {
    return Error::New(fmt::format("derp: ping frame too short ({} bytes)", payload.size()));
  }
  std::memcpy(d.data(), payload.data(), d.size());
  return d;
}

Result<bool> ParseNotePreferred(std::span<const uint8_t> payload) {
  if (payload.size() != 1) {
    return Error::New(fmt::format("derp: note preferred frame of {} bytes", payload.size()));
  }
  return payload[0] != 0;
}

Result<Restarting> ParseRestarting(std::span<const uint8_t> payload) {
  if (payload.size() < 8) {
    return Error::New(fmt::format("derp: restarting frame too short ({} bytes)", payload.size()));
  }
  // Both fields are big-endian, so 00 00 03 E8 reads as 1000 ms.
  return Restarting{GetU32(payload.data()), GetU32(payload.data() + 4)};
}

bool LooksLikeDisco(std::span<const uint8_t> packet) { return disco::LooksLikeDisco(packet); }

std::string KeyHex(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(key.size() * 2);
  for (uint8_t b : key) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Takes exactly two digits per key byte in either case, so it reads back what KeyHex writes; a
// prefix or a space makes it return nullopt.
std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k;
  for (size_t i = 0; i < k.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" becomes 10 << 4 | 3 = 163.
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

}  // namespace kiv::mesh::derp
