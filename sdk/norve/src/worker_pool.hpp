// The threads that run calls in flight, started with the first one: each worker takes a job and
// runs the whole call (sign, exchanges, decode, completion), so that pacing follows from the
// number of workers, at most one per connection. One more thread, the overseer, ends the jobs
// that cannot wait for a worker: a job stopped or out of time while queued, every queued job when
// the pool shuts down (unsigned), and the early failures that must not be reported inside the
// call that submitted them.
//
//   queue_ --(worker)--> Job::run        stops_ / deadlines / shutdown --(overseer)--> Job::cancel
//
// Lock: `mu_` guards everything below it; no job's code and no callback runs, and no job is
// destroyed, while it is held. A queued job's stop callback takes `mu_`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine_clock.hpp"

namespace norve::detail {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  /// One call waiting for a worker. Exactly one of `run` and `cancel` is called, once.
  class Job : public std::enable_shared_from_this<Job> {
   public:
    enum class Ended { Stopped, OutOfTime, Closed };
    virtual ~Job() = default;
    /// The whole call, on a worker.
    virtual void run() = 0;
    /// Ends the call before it ran, on the overseer (or a worker, for a pool that cannot start
    /// its overseer).
    virtual void cancel(Ended why) = 0;

    std::stop_token stop;          ///< the caller's
    Clock::time_point deadline{};  ///< of the whole call

   private:
    friend class WorkerPool;
    struct OnStop {
      std::weak_ptr<WorkerPool> pool;
      Job* job;
      void operator()() const noexcept;
    };
    std::atomic<bool> claimed_{false};
    // Set once by `submit`, gone with the job: a stop after the job was claimed does nothing.
    std::optional<std::stop_callback<OnStop>> onStop_;
  };

  static std::shared_ptr<WorkerPool> make(std::size_t maxWorkers,
                                          std::shared_ptr<EngineClock> clock);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job` for the next free worker. A stopped token or a closing pool ends it through
  /// `cancel`, never inside this call.
  void submit(std::shared_ptr<Job> job);
  /// Runs `task` on the overseer, never inside this call.
  void post(std::function<void()> task);
  /// True on one of this pool's threads.
  bool onPoolThread() const;
  /// Ends every queued job as `Closed` (unsigned), lets the running ones end, and waits for the
  /// threads, except the calling thread if it is one (it ends on its own).
  void shutdown();

 private:
  WorkerPool(std::size_t maxWorkers, std::shared_ptr<EngineClock> clock);
  void workLoop();
  void overseeLoop();
  static bool claim(Job& job);
  void stopped(Job* job);
  // Under `mu_`.
  bool startOverseer();

  const std::size_t maxWorkers_;
  const std::shared_ptr<EngineClock> clock_;

  std::mutex mu_;
  std::condition_variable work_;             // with `mu_`: a job was queued, or closing
  std::condition_variable oversee_;          // with `mu_`: a stop, a post, or closing
  std::deque<std::shared_ptr<Job>> queue_;   // oldest first: its front's deadline is next
  std::vector<std::shared_ptr<Job>> stops_;  // queued jobs whose token fired
  std::deque<std::function<void()>> posts_;
  bool closed_ = false;       // set by `shutdown`
  bool workersGone_ = false;  // set by `shutdown` once they have ended
  bool overseerRuns_ = false;
  std::size_t idle_ = 0;                // workers waiting for a job
  std::atomic<std::size_t> queued_{0};  // `queue_.size()`, for a worker's look without the lock
  bool overseerTimes_ = false;          // the overseer waits for the front's deadline
  std::vector<std::thread> workers_;
  std::thread overseer_;
};

}  // namespace norve::detail
