// The 32-byte BLAKE2b-256 digest: the canonical message, and the hashes made from it.
//
//   norve::common::Digest d = norve::common::Blake2b256({part1, part2});
//   std::unordered_set<norve::common::Digest, norve::common::DigestHash> seen;
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace norve::common {

using Digest = std::array<std::uint8_t, 32>;

/// For hash containers of digests: the digests are cryptographic hashes already.
struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

/// Unkeyed BLAKE2b with a 32-byte output over the parts, one after another.
inline Digest Blake2b256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  for (auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
  Digest out;
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

}  // namespace norve::common
