/*
 * Turns disco messages into their inner bytes and back. AppendMessage lets Grow write the header
 * and reserve a zeroed payload, then fills in the fields; ParseMessage reads the header and hands
 * the payload to one parser per type. Each parser checks the length before it takes a fixed-size
 * piece, so short input ends in an error, not an overrun.
 */
#include "mesh/disco/message.h"

#include <algorithm>
#include <string>

namespace kiv::mesh::disco {
namespace {

constexpr uint8_t kVersion0 = 0;
constexpr size_t kPongLen = kTxIdLen + AddrPort::kWireSize;

std::string Hex2(uint8_t b) {
  const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

Result<Message> ParsePing(std::span<const uint8_t> p) {
  if (p.size() < kTxIdLen) return Error::New("ping too short");
  Ping m;
  std::copy_n(p.begin(), kTxIdLen, m.tx_id.begin());
  p = p.subspan(kTxIdLen);
  // Whatever follows the tx id counts as a key once it reaches 32 bytes. A 60-byte payload leaves
  // 48: a key and 16 of padding. A 40-byte payload leaves 28, all padding, and node_key stays
  // zero.
  if (p.size() >= crypto::kKeySize) {
    m.node_key = crypto::PublicKey(p.first<crypto::kKeySize>());
    p = p.subspan(crypto::kKeySize);
  }
  m.padding = p.size();
  return Message(m);
}

Result<Message> ParsePong(std::span<const uint8_t> p) {
  if (p.size() < kPongLen) return Error::New("pong too short");
  Pong m;
  std::copy_n(p.begin(), kTxIdLen, m.tx_id.begin());
  m.source = AddrPort::ReadWire(p.subspan(kTxIdLen).first<AddrPort::kWireSize>());
  return Message(m);
}

Result<Message> ParseCallMeMaybe(uint8_t version, std::span<const uint8_t> p) {
  CallMeMaybe m;
  // This comes before the length check because a later layout need not be a multiple of 18 bytes.
  if (version != kVersion0) return Message(m);
  // An empty payload passes and gives no endpoints; 36 bytes give two, and 40 are refused. The
  // loop relies on this to end exactly at empty.
  if (p.size() % AddrPort::kWireSize != 0) return Error::New("call-me-maybe length is not a whole number of endpoints");
  for (; !p.empty(); p = p.subspan(AddrPort::kWireSize)) {
    m.endpoints.push_back(AddrPort::ReadWire(p.first<AddrPort::kWireSize>()));
  }
  return Message(m);
}

// Appends after whatever out already holds and returns where the payload starts. The pointer is
// valid only until out grows again, so callers fill the payload at once.
uint8_t* Grow(std::vector<uint8_t>& out, MessageType type, size_t payload_len) {
  size_t at = out.size();
  out.resize(at + kHeaderLen + payload_len, 0);
  out[at] = static_cast<uint8_t>(type);
  out[at + 1] = kVersion0;
  return out.data() + at + kHeaderLen;
}

}  // namespace

void AppendMessage(const Message& message, std::vector<uint8_t>& out) {
  if (const auto* ping = std::get_if<Ping>(&message)) {
    // Receivers read the 32 bytes after the tx id as a node key whenever they
    // are there, so a long padding without a key still needs the key's slot
    // (zeros) to keep its length.
    bool with_key = !ping->node_key.IsZero() || ping->padding >= crypto::kKeySize;
    // With no node key and padding 40 the payload is 12 + 32 + 40 = 84 bytes, which ParsePing
    // reads back as padding 40. Without the slot it would be 52, read as a key and 8 bytes of
    // padding.
    uint8_t* d = Grow(out, MessageType::kPing, kTxIdLen + (with_key ? crypto::kKeySize : 0) + ping->padding);
    d = std::copy(ping->tx_id.begin(), ping->tx_id.end(), d);
    // The padding after this needs no write, as Grow has zeroed it.
    if (with_key) std::copy(ping->node_key.bytes.begin(), ping->node_key.bytes.end(), d);
  } else if (const auto* pong = std::get_if<Pong>(&message)) {
    uint8_t* d = Grow(out, MessageType::kPong, kPongLen);
    d = std::copy(pong->tx_id.begin(), pong->tx_id.end(), d);
    pong->source.WriteWire(std::span<uint8_t, AddrPort::kWireSize>(d, AddrPort::kWireSize));
  } else {
    const auto& cmm = std::get<CallMeMaybe>(message);
    uint8_t* d = Grow(out, MessageType::kCallMeMaybe, cmm.endpoints.size() * AddrPort::kWireSize);
    for (const auto& ep : cmm.endpoints) {
      ep.WriteWire(std::span<uint8_t, AddrPort::kWireSize>(d, AddrPort::kWireSize));
      d += AddrPort::kWireSize;
    }
  }
}

std::vector<uint8_t> EncodeMessage(const Message& message) {
  std::vector<uint8_t> out;
  AppendMessage(message, out);
  return out;
}

Result<Message> ParseMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return Error::New("disco message too short");
  uint8_t type = bytes[0];
  uint8_t version = bytes[1];
  auto payload = bytes.subspan(kHeaderLen);
  // MessageType has a fixed underlying type, so casting any byte is well defined; values without a
  // case fall through to the error below. Version matters only to CallMeMaybe, while Ping and Pong
  // are read alike for every version.
  switch (static_cast<MessageType>(type)) {
    case MessageType::kPing:
      return ParsePing(payload);
    case MessageType::kPong:
      return ParsePong(payload);
    case MessageType::kCallMeMaybe:
      return ParseCallMeMaybe(version, payload);
  }
  return Error::New("unsupported disco message type 0x" + Hex2(type));
}

}  // namespace kiv::mesh::disco
