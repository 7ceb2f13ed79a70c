/*
 * Decides whether a failed attempt is repeated and how long to wait first. Both functions depend
 * on their arguments alone, so the caller counts the attempts and draws the random number.
 */
#include "retry.hpp"

#include <algorithm>

namespace norve::detail {

bool isRetryable(bool idempotent, FailureKind kind, long status) {
  switch (kind) {
    case FailureKind::None:
      // A gateway answering 502 or 504 may already have passed the request on, so those two need
      // an idempotent request.
      return status == 429 || status == 503 || (idempotent && (status == 502 || status == 504));
    case FailureKind::NoConnection:
      return true;
    case FailureKind::Reset:
    case FailureKind::TimedOut:
      return idempotent;
    case FailureKind::OutcomeUnknown:
    case FailureKind::Other:
      return false;
  }
  return false;
}

std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt, long retryAfterSeconds,
                                  double unit) {
  using std::chrono::milliseconds;
  const milliseconds most = std::max(policy.MaxBackoff, milliseconds::zero());
  if (retryAfterSeconds >= 0) {
    // Seconds beyond the cap are not worth the multiplication's overflow.
    const long cappedSeconds = std::min<long>(retryAfterSeconds, most.count() / 1000 + 1);
    return std::min(milliseconds(cappedSeconds * 1000), most);
  }
  milliseconds ceiling = std::max(policy.InitialBackoff, milliseconds::zero());
  // One doubling per earlier attempt: from 100 ms, attempt 4 gives 800 ms unless the cap stops it
  // sooner.
  for (int i = 1; i < attempt && ceiling < most; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, most);
  const double u = std::clamp(unit, 0.0, 1.0);
  return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(ceiling.count()) * u));
}

}  // namespace norve::detail
