// Keys as the control protocol writes them in JSON: a type prefix and 64
// lower-case hex digits ("nodekey:4a1f..."). A zero key keeps its prefix and
// 64 zeros, because the server's decoder refuses an empty string.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "mesh/crypto/key.h"

namespace kiv::mesh {

inline constexpr std::string_view kMachinePublicPrefix = "mkey:";
inline constexpr std::string_view kNodePublicPrefix = "nodekey:";
inline constexpr std::string_view kDiscoPublicPrefix = "discokey:";
inline constexpr std::string_view kPrivatePrefix = "privkey:";
inline constexpr std::string_view kChallengePublicPrefix = "chalpub:";

std::string KeyText(std::string_view prefix, const crypto::PublicKey& key);
std::string PrivateKeyText(const crypto::SecretKey& key);

// Accepts either hex case; a missing prefix or a wrong length is an error.
Result<crypto::PublicKey> ParseKeyText(std::string_view prefix, std::string_view text);
Result<crypto::SecretKey> ParsePrivateKeyText(std::string_view text);

// A fresh X25519 private key, clamped the way Tailscale stores its keys.
crypto::SecretKey NewPrivateKey();
crypto::PublicKey PublicFromPrivate(const crypto::SecretKey& key);

}  // namespace kiv::mesh
