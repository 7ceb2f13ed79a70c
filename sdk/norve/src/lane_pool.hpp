// The lanes of one client: at most `cap` at once, each with at most one connection, so that the
// connections to the server never pass the cap. An idle lane keeps its connection alive for the
// next exchange; an exchange that finds none free waits for one within its deadline.
//
// Lock: `mu_` guards `idle_`, `lanes_` and `closed_`; nothing else is taken while it is held,
// and no lane is opened or closed under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "engine_clock.hpp"
#include "lane.hpp"

namespace norve::detail {

class LanePool {
 public:
  LanePool(std::size_t cap, std::shared_ptr<EngineClock> clock, TransportSettings transport);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  /// A free lane, or a new one while fewer than the cap exist, waiting for one to come back
  /// until `deadline` or a stop. Errors: `Cancelled` (stopped or closed), `DeadlineExceeded`
  /// (texts without prefix), or why a lane could not be opened.
  Result<std::unique_ptr<Lane>> take(const std::stop_token& stop, Clock::time_point deadline);
  /// Hands a lane back for the next exchange (closed instead once the pool is closed).
  void give(std::unique_ptr<Lane> lane);
  /// Gives up a lane's place: after a run that left it unusable.
  void drop(std::unique_ptr<Lane> lane);
  /// Closes the idle lanes; lanes given back later close too, and `take` fails from now on.
  void close();

  std::size_t connectionsOpened() const { return opened_.load(); }
  void countOpened(std::size_t n) { opened_ += n; }
  /// The most sockets the lanes held open at once.
  std::size_t peakSockets() const { return sockets_.peak.load(); }

 private:
  const std::size_t cap_;
  const std::shared_ptr<EngineClock> clock_;
  const TransportSettings transport_;  // every lane's transfer settings
  SocketBook::Totals sockets_;
  std::atomic<std::size_t> opened_{0};

  std::mutex mu_;
  std::condition_variable_any returned_;     // with `mu_`: a lane came back or a place freed
  std::vector<std::unique_ptr<Lane>> idle_;  // under `mu_`
  std::size_t lanes_ = 0;                    // under `mu_`: open, idle or in use
  bool closed_ = false;                      // under `mu_`
};

}  // namespace norve::detail
