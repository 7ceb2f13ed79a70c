// Hooks for the SDK's own tests and benchmarks; not part of the public interface.
#pragma once

#include <chrono>
#include <cstddef>

#include "norve/client.hpp"

namespace norve::detail {

/// How many connections the client's transfers have opened so far.
std::size_t ConnectionsOpenedForTesting(const Client& client);
/// The most connections the client has held open at once, however its calls ran.
std::size_t PeakConnectionsForTesting(const Client& client);

}  // namespace norve::detail
