// Hooks for the SDK's own tests and benchmarks; not part of the public interface.
#pragma once

#include <chrono>
#include <cstddef>

#include <memory>
#include <string>

#include "engine_clock.hpp"
#include "norve/client.hpp"

namespace norve::detail {

/// How many connections the client's transfers have opened so far.
std::size_t ConnectionsOpenedForTesting(const Client& client);
/// The most connections the client has held open at once, however its calls ran.
std::size_t PeakConnectionsForTesting(const Client& client);
/// True once the client has started threads of its own.
bool HasThreadsForTesting(const Client& client);
/// A client whose engine reads `clock` (see `SkippingClock`) instead of the steady clock.
Client NewClientForTesting(std::string baseURL, std::shared_ptr<const Signer> signer,
                           ClientOptions options, std::shared_ptr<EngineClock> clock);

}  // namespace norve::detail
