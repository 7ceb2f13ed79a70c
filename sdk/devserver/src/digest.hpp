// The stored hash of an assertion. The digest type and hex come from the shared helpers.
#pragma once

#include "norve_common/digest.hpp"
#include "norve_common/hex.hpp"

namespace norve::devserver {

using common::Digest;
using common::DigestHash;
using common::HexDecodeInto;
using common::HexEncode;

/// BLAKE2b-256 of the canonical message followed by the agent's public key: one agent storing one
/// message always gets the same hash, so the hash doubles as the duplicate key.
inline Digest StoredHash(const Digest& canonical, const Digest& agentKey) {
  return common::Blake2b256({canonical, agentKey});
}

}  // namespace norve::devserver
