/*
 * Waits either by really sleeping or by adding the wait to a mutex-guarded offset that later
 * readings of the clock include.
 */
#include "engine_clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace norve::detail {
namespace {

class SteadyClock final : public EngineClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool sleepUntil(Clock::time_point until, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    // Nobody notifies this local variable; the false predicate turns spurious wake-ups back into
    // waiting.
    woken.wait_until(lock, stop, until, [] { return false; });  // ends on the stop or at `until`
    return !stop.stop_requested();
  }
};

}  // namespace

Clock::time_point SkippingClock::now() const {
  std::lock_guard lock(mu_);
  return Clock::now() + skipped_;
}

bool SkippingClock::sleepUntil(Clock::time_point until, std::stop_token stop) {
  // A stopped wait is neither recorded nor skipped.
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mu_);
  // A past `until` counts as zero: at 3s real plus 4s skipped, until 5s gives 0, not -2s, which
  // would turn the clock back.
  const Clock::duration wait = std::max(until - (Clock::now() + skipped_), Clock::duration(0));
  waits_.push_back(wait);
  skipped_ += wait;
  return true;
}

std::vector<Clock::duration> SkippingClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

void SkippingClock::skip(Clock::duration by) {
  std::lock_guard lock(mu_);
  skipped_ += by;
}

const std::shared_ptr<EngineClock>& steadyClock() {
  static const std::shared_ptr<EngineClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace norve::detail
