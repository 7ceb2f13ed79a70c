// The canonical assertion message: the 32 bytes that an agent signs.
#pragma once

#include "norve/assertion.hpp"
#include "norve/result.hpp"
#include "norve_common/digest.hpp"

namespace norve::detail {

using Digest = common::Digest;

/// BLAKE2b-256 over subject, 0, predicate, 0, JSON of the object, 0, JSON of the confidence, 0,
/// and the 32 bytes the source hash encodes in hex.
Result<Digest> canonicalAssertionMessage(const Assertion& assertion);

}  // namespace norve::detail
