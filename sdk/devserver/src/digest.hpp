// The stored hash of an assertion, and the hex helpers of the server.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norve::devserver {

using Digest = std::array<std::uint8_t, 32>;

/// For hash containers of digests: the digests are cryptographic hashes already.
struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept;
};

/// BLAKE2b-256 of the canonical message followed by the agent's public key: one agent storing one
/// message always gets the same hash, so the hash doubles as the duplicate key.
Digest StoredHash(const Digest& canonical, const Digest& agentKey);

std::string HexEncode(std::span<const std::uint8_t> bytes);
/// Decodes exactly out.size() bytes from hex digits of either case; false on anything else.
bool HexDecode(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace norve::devserver
