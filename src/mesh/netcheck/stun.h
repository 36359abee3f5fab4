// STUN binding requests as Tailscale's relays answer them (SOFTWARE
// "tailnode" first, FINGERPRINT last; anything else gets no reply), and the
// binding responses they send back with our address as they saw it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::mesh::netcheck {

using TxId = std::array<uint8_t, 12>;

inline constexpr size_t kStunRequestSize = 40;

TxId NewTxId();

// A STUN message by its header: 20 bytes at least, the top two bits of the
// first byte clear, and the magic cookie at bytes 4-7.
bool LooksLikeStun(std::span<const uint8_t> packet);
std::vector<uint8_t> BindingRequest(const TxId& tx);

// A request as relays accept it: the transaction ID, or nullopt.
std::optional<TxId> ParseBindingRequest(std::span<const uint8_t> packet);

struct BindingResponse {
  TxId tx{};
  std::string ip;  // IPv4-mapped IPv6 addresses come back as IPv4
  uint16_t port = 0;
};

// A success response: XOR-MAPPED-ADDRESS (or the 0x8020 variant) wins over
// MAPPED-ADDRESS. Error and other message types give nullopt.
std::optional<BindingResponse> ParseBindingResponse(std::span<const uint8_t> packet);
// The relay's side: a success response carrying ip:port (IPv4 or IPv6 text).
std::vector<uint8_t> BindingResponseFor(const TxId& tx, const std::string& ip, uint16_t port);

}  // namespace kiv::mesh::netcheck
