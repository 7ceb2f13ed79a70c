// Hooks for the SDK's own tests and benchmarks; not part of the public interface.
#pragma once

#include <chrono>
#include <cstddef>

#include "norve/client.hpp"

namespace norve::detail {

/// Replaces the 30-second limit of every exchange of `client` (and its copies).
void SetTimeoutForTesting(const Client& client, std::chrono::milliseconds limit);

/// How many connections the client's transfers have opened so far.
std::size_t ConnectionsOpenedForTesting(const Client& client);

}  // namespace norve::detail
