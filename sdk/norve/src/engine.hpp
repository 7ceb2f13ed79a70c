// One client's engine: every call runs on the thread that carries it, in one way per kind.
//
//   Assert, Skeptic     the caller's thread:  runCall (lane from the pool) -> decode -> result
//   ...Async            a worker's thread:    sign -> runCall -> decode -> done
//                       (queued until a worker is free; the overseer ends it if it is stopped,
//                        out of time, or the client closes while it waits)
//
// Books and locks, each in its own room, never held together:
//   LanePool::mu_    the idle lanes and how many exist (at most `maxConnections`, one
//                    connection each), so the connections never pass the cap
//   WorkerPool::mu_  the queued calls, the workers and the overseer (started with the first
//                    call in flight; a client used only synchronously starts no thread)
//   Engine::poolMu_  making the worker pool once
// A call's stop is its caller's token or the client's close (`CallStop`); it wakes whatever the
// call waits on: a lane's poll, the pool's wait for a lane, a back-off wait, the decoder.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "call_runner.hpp"
#include "engine_clock.hpp"
#include "lane_pool.hpp"
#include "worker_pool.hpp"

namespace norve::detail {

/// A call's own stop: fires when its caller's token does or when the client closes.
class CallStop {
 public:
  CallStop(std::stop_token caller, const std::stop_token& closing)
      : caller_(std::move(caller)),
        fromCaller_(caller_, Forward{&source_}),
        fromClose_(closing, Forward{&source_}) {}
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }
  CallStopReason reason() const { return {caller_}; }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_token caller_;
  std::stop_callback<Forward> fromCaller_;
  std::stop_callback<Forward> fromClose_;
};

class Engine {
 public:
  static std::shared_ptr<Engine> make(EngineSettings settings,
                                      std::shared_ptr<EngineClock> clock = steadyClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineSettings& settings() const { return settings_; }
  EngineClock& clock() const { return *clock_; }
  std::uint64_t newCallId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
  /// Fires when the client closes (its last handle goes). Each call registers on one: they are
  /// spread over a few sources, as a stop source's registrations take turns on a spin lock.
  std::stop_token closing() const;

  /// Runs one call's exchanges on the calling thread.
  CallEnd run(const CallRequest& request, const CallStop& stop, Clock::time_point deadline,
              std::uint64_t id);
  /// The threads of the calls in flight, made on first use.
  WorkerPool& workers();
  /// True on one of the engine's own threads.
  bool onOwnThread() const;
  /// True once the engine has threads of its own (a call in flight was made).
  bool hasThreads() const {
    std::lock_guard lock(poolMu_);
    return pool_ != nullptr;
  }
  /// Stops every call, closes the idle connections and waits for the engine's threads (except
  /// the calling thread, if it is one of them, which ends on its own). Idempotent.
  void shutdown();

  std::size_t connectionsOpened() const { return lanes_.connectionsOpened(); }
  /// The most connections the engine has held open at once.
  std::size_t peakConnections() const { return lanes_.peakSockets(); }

 private:
  Engine(EngineSettings settings, std::shared_ptr<EngineClock> clock);

  const EngineSettings settings_;
  const std::shared_ptr<EngineClock> clock_;
  LanePool lanes_;
  static constexpr std::size_t kClosingSources = 16;
  std::array<std::stop_source, kClosingSources> closing_;  // all stopped together
  std::atomic<std::uint64_t> nextId_{1};

  mutable std::mutex poolMu_;
  std::shared_ptr<WorkerPool> pool_;  // under `poolMu_`
};

}  // namespace norve::detail
