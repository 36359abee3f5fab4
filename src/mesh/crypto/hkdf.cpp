/*
 * Builds HMAC on top of Blake2s and derives chains of 32-byte keys from it. Expand first condenses
 * key and input into one pseudorandom key, then MACs the previous output plus a counter byte for
 * each further key; Kdf1, Kdf2 and Kdf3 only choose the chain length.
 */
#include "mesh/crypto/hkdf.h"

#include "mesh/crypto/blake2s.h"

namespace kiv::mesh::crypto {

SecretKey HmacBlake2s::Mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, Blake2s::kBlockSize> block{};
  // A 64-byte key is used as it is, while a 65-byte key becomes its 32-byte digest; the rest of
  // block stays zero in either case.
  if (key.size() > block.size()) {
    auto d = Blake2s::Hash(key);
    std::copy(d.begin(), d.end(), block.begin());
    Wipe(d);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, Blake2s::kBlockSize> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  for (auto p : parts) inner.Update(p);
  SecretKey inner_digest;
  inner.Final(inner_digest.mutable_span());
  // The outer pad is derived from block again, so block can only be wiped after this step.
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad).Update(inner_digest.span());
  SecretKey out;
  outer.Final(out.mutable_span());
  Wipe(block);
  Wipe(pad);
  return out;
}

template <size_t N>
std::array<SecretKey, N> Hkdf::Expand(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  SecretKey prk = HmacBlake2s::Mac(key, input);
  std::array<SecretKey, N> out;
  for (size_t i = 0; i < N; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    std::span<const uint8_t> previous;
    if (i > 0) previous = out[i - 1].span();
    // For N = 3 the rounds MAC 1, 33 and 33 bytes, because previous is empty in the first one. The
    // counter is a single byte, so N must not exceed 255.
    out[i] = HmacBlake2s::Mac(prk.span(), {previous, std::span<const uint8_t>(&counter, 1)});
  }
  return out;
}

SecretKey Hkdf::Kdf1(std::span<const uint8_t> key, std::span<const uint8_t> input) { return Expand<1>(key, input)[0]; }

std::array<SecretKey, 2> Hkdf::Kdf2(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return Expand<2>(key, input);
}

std::array<SecretKey, 3> Hkdf::Kdf3(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return Expand<3>(key, input);
}

}  // namespace kiv::mesh::crypto
