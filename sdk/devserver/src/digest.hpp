// The bytes the server hashes: the signed canonical message of an assertion, and the stored hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <norve/assertion.hpp>
#include <norve/result.hpp>

namespace norve::devserver {

using Digest = std::array<std::uint8_t, 32>;

struct CanonicalMessage {
  Digest digest;
  std::string objectJSON;  // the object's JSON text, which also names its claim group
};

/// BLAKE2b-256 over subject, 0, predicate, 0, object JSON, 0, confidence JSON, 0, the source hash's
/// decoded bytes: the same bytes the client signs.
Result<CanonicalMessage> ComputeCanonicalMessage(const Assertion& assertion);

/// BLAKE2b-256 of the canonical message followed by the agent's public key: one agent storing one
/// message always gets the same hash, so the hash doubles as the duplicate key.
Digest StoredHash(const Digest& canonical, const Digest& agentKey);

std::string HexEncode(std::span<const std::uint8_t> bytes);
/// Decodes exactly out.size() bytes from hex digits of either case; false on anything else.
bool HexDecode(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace norve::devserver
