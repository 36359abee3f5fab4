// WireGuard's protocol constants, with the values wireguard-go uses so that
// our timers line up with those of the peers we talk to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiv::mesh::wireguard {

using namespace std::chrono_literals;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kKeepaliveSize = 32;  // header + tag of an empty payload

// Tailscale's tunnel MTU: the largest IPv6 minimum, so no path ever needs to
// fragment the encrypted datagram. Padding never goes beyond it.
inline constexpr size_t kMtu = 1280;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kHandshakeInitiationRate = 20ms;  // at most one accepted initiation per peer per this
inline constexpr auto kUnderLoadAfterTime = 1s;
inline constexpr int kMaxTimerHandshakes = 18;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
inline constexpr size_t kMaxStagedPackets = 128;

}  // namespace kiv::mesh::wireguard
