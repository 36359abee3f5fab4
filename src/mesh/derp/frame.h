// The DERP wire format: 5-byte frame headers (type, big-endian payload
// length) and the payload layouts of each frame type, for both ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace kiv::mesh::derp {

// A Curve25519 public key: a node key, or the server's key.
using Key = std::array<uint8_t, 32>;

inline constexpr int kProtocolVersion = 2;
inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
// Packet data carried in one send/recv frame, excluding the 32-byte key.
inline constexpr size_t kMaxPacketSize = 64 * 1024;
// Stock clients refuse anything longer, so nothing legitimate is larger.
inline constexpr size_t kMaxFrameLen = 1024 * 1024;
// The server bound on the sealed client info.
inline constexpr size_t kMaxClientInfoLen = 256 * 1024;
inline constexpr std::array<uint8_t, 8> kMagic = {0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91};

enum class FrameType : uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
  kNotePreferred = 0x07,
  kPeerGone = 0x08,
  kPeerPresent = 0x09,
  kForwardPacket = 0x0a,
  kWatchConns = 0x10,
  kClosePeer = 0x11,
  kPing = 0x12,
  kPong = 0x13,
  kHealth = 0x14,
  kRestarting = 0x15,
};

enum class PeerGoneReason : uint8_t {
  kDisconnected = 0x00,
  kNotHere = 0x01,
};

struct Frame {
  FrameType type;
  std::vector<uint8_t> payload;
};

// Header plus payload, ready to write.
std::vector<uint8_t> EncodeFrame(FrameType type, std::span<const uint8_t> payload);
// Writes a frame of type and key + data without an intermediate copy of data.
std::vector<uint8_t> EncodeKeyedFrame(FrameType type, const Key& key, std::span<const uint8_t> data);

// Splits a byte stream into frames. Bytes go in with Feed; Next gives the
// next whole frame, nullopt while one is incomplete, or an error for a
// length above the limit (the stream cannot be trusted after that).
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t max_frame_len = kMaxFrameLen) : max_len_(max_frame_len) {}
  void Feed(std::span<const uint8_t> bytes);
  Result<std::optional<Frame>> Next();
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  size_t max_len_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // start of unconsumed bytes in buf_
};

// Payload builders.
std::vector<uint8_t> ServerKeyPayload(const Key& server_key);
std::vector<uint8_t> PeerGonePayload(const Key& peer, PeerGoneReason reason);
using PingData = std::array<uint8_t, 8>;

// Payload parsers; each checks the length the frame type needs.
Result<Key> ParseServerKey(std::span<const uint8_t> payload);

struct KeyedPacket {
  Key key{};  // source for recv frames, destination for send frames
  std::span<const uint8_t> data;
};
Result<KeyedPacket> ParseKeyedPacket(std::span<const uint8_t> payload);

struct PeerGone {
  Key peer{};
  PeerGoneReason reason = PeerGoneReason::kDisconnected;
};
Result<PeerGone> ParsePeerGone(std::span<const uint8_t> payload);
Result<PingData> ParsePingData(std::span<const uint8_t> payload);
Result<bool> ParseNotePreferred(std::span<const uint8_t> payload);

struct Restarting {
  uint32_t reconnect_in_ms = 0;
  uint32_t try_for_ms = 0;
};
Result<Restarting> ParseRestarting(std::span<const uint8_t> payload);

// True for the disco envelope ("TS" + speech balloon, at least 62 bytes).
bool LooksLikeDisco(std::span<const uint8_t> packet);

std::string KeyHex(const Key& key);
std::optional<Key> KeyFromHex(std::string_view hex);

}  // namespace kiv::mesh::derp
