/*
 * Lends lanes out and takes them back, counting each open one against a cap. `take` reuses an idle
 * lane, or reserves a place and opens one; the borrower ends with `give`, or with `drop` for an
 * unusable lane, and either wakes one waiter. `close` makes waiting and later takes fail.
 */
#include "lane_pool.hpp"

#include <algorithm>
#include <utility>

namespace norve::detail {

LanePool::LanePool(std::size_t cap, std::shared_ptr<EngineClock> clock, TransportSettings transport)
    : cap_(std::max<std::size_t>(cap, 1)),
      clock_(std::move(clock)),
      transport_(std::move(transport)) {}

LanePool::~LanePool() {
  close();
}

Result<std::unique_ptr<Lane>> LanePool::take(const std::stop_token& stop,
                                             Clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || stop.stop_requested()) return Error::Plain("stopped", ErrorCode::Cancelled);
      if (!idle_.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
      if (lanes_ < cap_) {
        // Counted before the lock is released, so that two threads cannot both open the last lane;
        // a failed open gives the place back.
        ++lanes_;
        break;  // opened below, outside the lock
      }
      const auto left = deadline - clock_->now();
      if (left <= Clock::duration::zero()) {
        return Error::Plain("deadline", ErrorCode::DeadlineExceeded);
      }
      returned_.wait_for(lock, stop, left,
                         [this] { return closed_ || !idle_.empty() || lanes_ < cap_; });
    }
  }
  auto lane = Lane::open(&sockets_, transport_);
  if (!lane) {
    {
      std::lock_guard lock(mu_);
      --lanes_;
    }
    returned_.notify_one();
  }
  return lane;
}

void LanePool::give(std::unique_ptr<Lane> lane) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      try {
        idle_.push_back(std::move(lane));
      } catch (...) {  // out of memory: closed below instead
      }
    }
  }
  // Still set when the pool is closed or `push_back` threw, which leaves `lane` unmoved.
  if (lane) return drop(std::move(lane));
  returned_.notify_one();
}

void LanePool::drop(std::unique_ptr<Lane> lane) {
  lane.reset();  // its connection closes before its place is given back
  {
    std::lock_guard lock(mu_);
    --lanes_;
  }
  returned_.notify_one();
}

void LanePool::close() {
  std::vector<std::unique_ptr<Lane>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    // Of 5 lanes with 3 idle, 2 stay counted until `give` or `drop` returns them.
    lanes_ -= closing.size();
  }
  returned_.notify_all();
  closing.clear();
}

}  // namespace norve::detail
