/*
 * Builds and parses STUN binding requests and success responses. Each parser first applies IsStun,
 * which ensures the 20 header bytes that later reads rely on, then lets Attributes split the body
 * within its bounds, and only then interprets values. The writers mirror the parsers:
 * ParseBindingRequest accepts what BindingRequest builds, and Address undoes the masking that
 * BindingResponseFor applies. No state is kept between calls, so matching a response to its
 * request by transaction ID is left to the caller.
 */
#include "mesh/netcheck/stun.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>

namespace kiv::mesh::netcheck {

namespace {

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xa4, 0x42};
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrXorMappedAddressAlt = 0x8020;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr char kSoftware[] = "tailnode";

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}

// CRC-32 (IEEE, reflected, as zlib computes it).
uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xffffffffu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t Fingerprint(std::span<const uint8_t> bytes) { return Crc32(bytes) ^ kFingerprintXor; }

// A STUN message: at least a header, top bits clear, the magic cookie.
bool IsStun(std::span<const uint8_t> p) {
  return p.size() >= 20 && (p[0] & 0xc0) == 0 && std::memcmp(p.data() + 4, kCookie, 4) == 0;
}

struct Attr {
  uint16_t type;
  std::span<const uint8_t> value;
  size_t offset;  // of the attribute header
};

// The attributes within the header's length; nullopt when one is truncated.
std::optional<std::vector<Attr>> Attributes(std::span<const uint8_t> p) {
  // The caller must have checked for a full header. The length field leaves out the 20 header
  // bytes, and the spans returned point into the packet, so they last only as long as it does.
  size_t len = Be16(p.data() + 2);
  if (20 + len > p.size()) return std::nullopt;
  std::vector<Attr> out;
  size_t at = 20;
  while (at < 20 + len) {
    if (at + 4 > 20 + len) return std::nullopt;
    uint16_t type = Be16(p.data() + at), alen = Be16(p.data() + at + 2);
    if (at + 4 + alen > 20 + len) return std::nullopt;
    out.push_back({type, p.subspan(at + 4, alen), at});
    // Values are padded to four bytes: a length of 5 advances by 4 + 8 = 12, while the span keeps
    // the 5 real bytes. Missing padding after the last value is accepted, since the position then
    // just lands past the end.
    at += 4 + ((alen + 3u) & ~3u);
  }
  return out;
}

std::optional<std::pair<std::string, uint16_t>> Address(std::span<const uint8_t> v, bool xored, const uint8_t* tx) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = Be16(v.data() + 2);
  uint8_t addr[16];
  size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || v.size() < 4 + n) return std::nullopt;
  std::memcpy(addr, v.data() + 4, n);
  if (xored) {
    port ^= 0x2112;
    // The key is the cookie followed by the transaction ID, so an IPv4 address uses the cookie
    // alone and tx is read only for IPv6. The port takes the cookie's first two bytes: 0x83BB
    // becomes 0xA2A9, which is 41641.
    for (size_t i = 0; i < n; ++i) addr[i] ^= i < 4 ? kCookie[i] : tx[i - 4];
  }
  char text[INET6_ADDRSTRLEN];
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(addr, kMapped, 12) == 0) {
    inet_ntop(AF_INET, addr + 12, text, sizeof text);
  } else {
    inet_ntop(n == 4 ? AF_INET : AF_INET6, addr, text, sizeof text);
  }
  return std::make_pair(std::string(text), port);
}

}  // namespace

bool LooksLikeStun(std::span<const uint8_t> packet) { return IsStun(packet); }

TxId NewTxId() {
  TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

std::vector<uint8_t> BindingRequest(const TxId& tx) {
  std::vector<uint8_t> v;
  v.reserve(kStunRequestSize);
  Put16(v, kBindingRequest);
  Put16(v, 20);  // SOFTWARE (4 + 8) and FINGERPRINT (4 + 4)
  v.insert(v.end(), kCookie, kCookie + 4);
  v.insert(v.end(), tx.begin(), tx.end());
  Put16(v, kAttrSoftware);
  Put16(v, 8);
  v.insert(v.end(), kSoftware, kSoftware + 8);
  // Taken before the attribute itself is appended, so it covers the first 32 bytes. The header
  // length written above already counts the FINGERPRINT, and the receiver hashes that same header.
  uint32_t fp = Fingerprint(v);
  Put16(v, kAttrFingerprint);
  Put16(v, 4);
  Put32(v, fp);
  return v;
}

std::optional<TxId> ParseBindingRequest(std::span<const uint8_t> p) {
  if (!IsStun(p) || Be16(p.data()) != kBindingRequest) return std::nullopt;
  auto attrs = Attributes(p);
  if (!attrs || attrs->empty()) return std::nullopt;
  bool software = false;
  for (const auto& a : *attrs) {
    if (a.type == kAttrSoftware && a.value.size() == 8 && std::memcmp(a.value.data(), kSoftware, 8) == 0) software = true;
  }
  const Attr& last = attrs->back();
  if (!software || last.type != kAttrFingerprint || last.value.size() != 4) return std::nullopt;
  if (Be32(last.value.data()) != Fingerprint(p.first(last.offset))) return std::nullopt;
  TxId tx;
  std::memcpy(tx.data(), p.data() + 8, tx.size());
  return tx;
}

std::optional<BindingResponse> ParseBindingResponse(std::span<const uint8_t> p) {
  if (!IsStun(p) || Be16(p.data()) != kBindingSuccess) return std::nullopt;
  auto attrs = Attributes(p);
  if (!attrs) return std::nullopt;
  BindingResponse r;
  std::memcpy(r.tx.data(), p.data() + 8, r.tx.size());
  std::optional<std::pair<std::string, uint16_t>> xored, plain;
  for (const auto& a : *attrs) {
    if (a.type == kAttrXorMappedAddress || a.type == kAttrXorMappedAddressAlt) {
      auto addr = Address(a.value, true, p.data() + 8);
      // A malformed address rejects the whole response, even when another attribute holds a good
      // one.
      if (!addr) return std::nullopt;
      xored = addr;
    } else if (a.type == kAttrMappedAddress) {
      auto addr = Address(a.value, false, nullptr);
      if (!addr) return std::nullopt;
      plain = addr;
    }
  }
  auto chosen = xored ? xored : plain;
  if (!chosen) return std::nullopt;
  r.ip = chosen->first;
  r.port = chosen->second;
  return r;
}

std::vector<uint8_t> BindingResponseFor(const TxId& tx, const std::string& ip, uint16_t port) {
  uint8_t addr[16];
  size_t n = 0;
  if (inet_pton(AF_INET, ip.c_str(), addr) == 1) {
    n = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), addr) == 1) {
    n = 16;
  }
  std::vector<uint8_t> v;
  Put16(v, kBindingSuccess);
  Put16(v, static_cast<uint16_t>(n ? 4 + 4 + n : 0));
  v.insert(v.end(), kCookie, kCookie + 4);
  v.insert(v.end(), tx.begin(), tx.end());
  // Text that is neither IPv4 nor IPv6 yields a bare 20-byte header with length 0, which
  // ParseBindingResponse refuses for want of an address.
  if (n == 0) return v;
  Put16(v, kAttrXorMappedAddress);
  Put16(v, static_cast<uint16_t>(4 + n));
  v.push_back(0);
  v.push_back(n == 4 ? 1 : 2);
  Put16(v, port ^ 0x2112);
  for (size_t i = 0; i < n; ++i) v.push_back(addr[i] ^ (i < 4 ? kCookie[i] : tx[i - 4]));
  return v;
}

}  // namespace kiv::mesh::netcheck
