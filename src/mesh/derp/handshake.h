// The DERP login: the client's sealed ClientInfo and the server's sealed
// ServerInfo, NaCl boxes between the node key and the server key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "mesh/derp/frame.h"

namespace kiv::mesh::derp {

// A Curve25519 private key (the node's WireGuard static key, or the server's),
// wiped when dropped.
struct PrivateKey {
  std::array<uint8_t, 32> bytes{};

  PrivateKey() = default;
  explicit PrivateKey(std::span<const uint8_t, 32> b);
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // A fresh clamped key from the system's random source.
  static PrivateKey Generate();
  Key Public() const;
};

struct ClientInfo {
  int version = kProtocolVersion;
  bool can_ack_pings = true;
  std::string app_name;  // optional statistics label
};

struct ServerInfo {
  int version = kProtocolVersion;
  // Token bucket the server asks senders to respect; 0 when absent.
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;
};

// key(32) || nonce(24) || box(JSON), sealed by the client to the server.
Result<std::vector<uint8_t>> SealClientInfo(const PrivateKey& client, const Key& server_public, const ClientInfo& info);

struct OpenedClientInfo {
  Key client_key;
  ClientInfo info;
};
// Opening proves the sender holds the private half of the key it claims.
Result<OpenedClientInfo> OpenClientInfo(const PrivateKey& server, std::span<const uint8_t> payload);

// nonce(24) || box(JSON), sealed by the server to the client.
Result<std::vector<uint8_t>> SealServerInfo(const PrivateKey& server, const Key& client_public, const ServerInfo& info);
Result<ServerInfo> OpenServerInfo(const PrivateKey& client, const Key& server_public, std::span<const uint8_t> payload);

}  // namespace kiv::mesh::derp
