// A few threads for work too heavy for an event loop: the analysis of a wide pair takes
// milliseconds, and on an I/O thread it would hold up every other connection of that thread.
//
//   WorkPool pool(2);
//   pool.Run([] { heavy(); });   // runs on one of the pool's threads, in order of submission
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norve::devserver {

class WorkPool {
 public:
  explicit WorkPool(unsigned threads);
  /// Runs what is queued, then stops.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Run(std::function<void()> job);

  /// Half the CPUs this process may run on, and at least two.
  static unsigned DefaultThreads();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norve::devserver
