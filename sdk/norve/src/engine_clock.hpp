// The one clock the engine reads: deadlines, back-off waits and the time an exchange took. Tests
// replace it with one that skips ahead instead of sleeping (testing.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace norve::detail {

using Clock = std::chrono::steady_clock;

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual Clock::time_point now() const = 0;
  /// Waits until `until`; false, at once, when `stop` is (or becomes) stopped first.
  virtual bool sleepUntil(Clock::time_point until, std::stop_token stop) = 0;
};

/// The steady clock, shared by every engine that was given no other.
const std::shared_ptr<EngineClock>& steadyClock();

/// For tests: the steady clock, except that a wait returns at once, the clock skipping ahead by
/// what was waited for; the waits are kept, in order, for the test to look at.
class SkippingClock final : public EngineClock {
 public:
  Clock::time_point now() const override;
  bool sleepUntil(Clock::time_point until, std::stop_token stop) override;
  /// The waits so far, each as long as it was asked to be.
  std::vector<Clock::duration> waits() const;
  /// Moves the clock ahead, as if `by` had passed.
  void skip(Clock::duration by);

 private:
  mutable std::mutex mu_;
  Clock::duration skipped_{0};
  std::vector<Clock::duration> waits_;
};

}  // namespace norve::detail
