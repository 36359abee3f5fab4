// Reaching the control server: the server's Noise key from GET /key, then
// the /ts2021 upgrade on the login server's own scheme and port (TLS for
// https://, plain TCP for http://; no second attempt on another port), the
// Noise handshake and the optional early payload. What comes back is the
// plaintext stream that carries HTTP/2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/conn.h"
#include "common/scope.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh {

struct TlsOptions {
  std::string ca_file;  // extra trust anchors (PEM) beside the system's
};

struct ControlUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as written in the URL

  static Result<ControlUrl> Parse(std::string_view url);
  bool tls() const { return scheme == "https"; }
};

// Opens a TCP or TLS connection to the login server.
Result<std::unique_ptr<Conn>> DialControlHost(const Scope& scope, const ControlUrl& url, const TlsOptions& tls);

// GET /key?v=<version>; gives the "publicKey" member.
Result<crypto::PublicKey> FetchServerKey(const Scope& scope, const ControlUrl& url, uint16_t version,
                                         const TlsOptions& tls);

Result<std::unique_ptr<Conn>> DialNoise(const Scope& scope, const ControlUrl& url, uint16_t version,
                                        const crypto::SecretKey& machine_key, const crypto::PublicKey& server_key,
                                        const TlsOptions& tls);

inline constexpr uint8_t kEarlyPayloadMagic[5] = {0xff, 0xff, 0xff, 'T', 'S'};
inline constexpr size_t kEarlyPayloadHeaderSize = 9;
inline constexpr uint32_t kMaxEarlyPayload = 10u << 20;

}  // namespace kiv::mesh
