/*
 * Computes BLAKE2s digests with libb2, keeping the library's state inside the object's own byte
 * array. A constructor fixes the digest size and optional key, Update absorbs input in call order,
 * and Final writes the digest; the static helpers run that sequence on a local object. Broken size
 * rules abort the process.
 */
#include "mesh/crypto/blake2s.h"

#include <blake2.h>
#include <sodium.h>

#include <cstdlib>
#include <new>

namespace kiv::mesh::crypto {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Blake2s::Blake2s(size_t out_size) : out_size_(out_size) {
  static_assert(sizeof(blake2s_state) <= sizeof(state_));
  Require(out_size >= 1 && out_size <= kHashSize);
  // Placement new creates the blake2s_state inside the raw bytes; Update and Final rely on it when
  // they cast state_ back.
  auto* st = new (state_.data()) blake2s_state;
  Require(blake2s_init(st, out_size) == 0);
}

Blake2s::Blake2s(size_t out_size, std::span<const uint8_t> key) : out_size_(out_size) {
  Require(out_size >= 1 && out_size <= kHashSize && !key.empty() && key.size() <= kMaxKeySize);
  auto* st = new (state_.data()) blake2s_state;
  Require(blake2s_init_key(st, out_size, key.data(), key.size()) == 0);
}

Blake2s::~Blake2s() { sodium_memzero(state_.data(), state_.size()); }

Blake2s& Blake2s::Update(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer, and skipping it does not change the digest.
  if (!data.empty()) blake2s_update(reinterpret_cast<blake2s_state*>(state_.data()), data.data(), data.size());
  return *this;
}

void Blake2s::Final(std::span<uint8_t> out) {
  Require(out.size() == out_size_);
  blake2s_final(reinterpret_cast<blake2s_state*>(state_.data()), out.data(), out.size());
}

Blake2s::Digest Blake2s::Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  Blake2s h;
  // Parts are joined without separators, so "ab","c" and "a","bc" hash alike.
  for (auto p : parts) h.Update(p);
  Digest d;
  h.Final(d);
  return d;
}

Blake2s::Mac Blake2s::Mac16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  Blake2s h(kMacSize, key);
  for (auto p : parts) h.Update(p);
  Mac m;
  h.Final(m);
  return m;
}

Blake2s::Digest Blake2s::Keyed(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s h(kHashSize, key);
  h.Update(data);
  Digest d;
  h.Final(d);
  return d;
}

}  // namespace kiv::mesh::crypto
