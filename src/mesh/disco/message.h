// The disco messages inside the sealed box: a type byte, a version byte and
// the payload. Ping, Pong and CallMeMaybe are what a node needs for direct
// paths; the peer-relay messages stock nodes also define are refused like any
// unknown type, and the caller drops them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/error.h"
#include "mesh/crypto/key.h"
#include "mesh/disco/addr_port.h"

namespace kiv::mesh::disco {

enum class MessageType : uint8_t {
  kPing = 0x01,
  kPong = 0x02,
  kCallMeMaybe = 0x03,
};

inline constexpr size_t kHeaderLen = 2;  // type, version
inline constexpr size_t kTxIdLen = 12;
using TxId = std::array<uint8_t, kTxIdLen>;

struct Ping {
  TxId tx_id{};
  // The sender's node key; zero when the sender is too old to send it. It
  // only narrows which peer sent the ping when several share a disco key.
  crypto::PublicKey node_key;
  // Zero bytes after the fields, used to probe the path MTU.
  size_t padding = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  TxId tx_id{};
  // Where the replier saw the ping come from (127.3.3.40:<region> over DERP).
  AddrPort source;
  bool operator==(const Pong&) const = default;
};

// "Call me maybe": the sender's own UDP endpoints, sent only over DERP after
// it has pinged ours, so that our pings back pass its NAT.
struct CallMeMaybe {
  std::vector<AddrPort> endpoints;
  bool operator==(const CallMeMaybe&) const = default;
};

using Message = std::variant<Ping, Pong, CallMeMaybe>;

// The inner bytes of a message (before sealing), appended to out.
void AppendMessage(const Message& message, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeMessage(const Message& message);

// Reads the inner bytes of a message. Like stock nodes it ignores bytes after
// a Pong and reads a Ping's extra bytes as node key and padding; a
// CallMeMaybe of a later version is read as one with no endpoints, since its
// layout cannot be known. Short or malformed messages and unknown types are
// errors.
Result<Message> ParseMessage(std::span<const uint8_t> bytes);

}  // namespace kiv::mesh::disco
