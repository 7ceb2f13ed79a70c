// When a failed attempt is tried again, and after how long. Only a passing failure is retried,
// and only when a second attempt cannot act twice: a request with a body is re-sent only when it
// surely never reached the server (no connection, or a 429 or 503 answer).
#pragma once

#include <chrono>

#include "http.hpp"
#include "norve/options.hpp"

namespace norve::detail {

/// Whether an attempt that ended in `kind` (with the reply's `status` when `kind` is `None`) may
/// be tried again. `idempotent`: the request may safely arrive twice (a GET).
bool isRetryable(bool idempotent, FailureKind kind, long status);

/// The wait after failed attempt number `attempt` (from 1): exponential from `InitialBackoff`,
/// capped at `MaxBackoff`, with full jitter (`unit` drawn uniformly from [0, 1)). A reply's
/// Retry-After (`retryAfterSeconds` >= 0) replaces it, capped at `MaxBackoff`.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt, long retryAfterSeconds,
                                  double unit);

}  // namespace norve::detail
