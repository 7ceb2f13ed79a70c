#include "worker_pool.hpp"

#include <utility>

namespace norve::detail {
namespace {

thread_local const WorkerPool* poolOf = nullptr;

// How long a worker that ended a call looks for the next before it sleeps.
constexpr std::chrono::microseconds kSpinFor{50};

}  // namespace

void WorkerPool::Job::OnStop::operator()() const noexcept {
  if (auto p = pool.lock()) p->stopped(job);
}

std::shared_ptr<WorkerPool> WorkerPool::make(std::size_t maxWorkers,
                                             std::shared_ptr<EngineClock> clock) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(maxWorkers, std::move(clock)));
}

WorkerPool::WorkerPool(std::size_t maxWorkers, std::shared_ptr<EngineClock> clock)
    : maxWorkers_(std::max<std::size_t>(maxWorkers, 1)), clock_(std::move(clock)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::onPoolThread() const {
  return poolOf == this;
}

bool WorkerPool::claim(Job& job) {
  return !job.claimed_.exchange(true, std::memory_order_acq_rel);
}

void WorkerPool::stopped(Job* job) {
  std::shared_ptr<Job> held = job->weak_from_this().lock();
  if (!held || held->claimed_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mu_);
    try {
      stops_.push_back(std::move(held));
    } catch (...) {  // out of memory: the job ends when a worker takes it, as stopped
      return;
    }
    if (!startOverseer()) return;
  }
  oversee_.notify_one();
}

// Under `mu_`. Once the pool is closed no overseer starts again.
bool WorkerPool::startOverseer() {
  if (overseerRuns_) return true;
  if (closed_) return false;
  try {
    overseer_ = std::thread([self = shared_from_this()] { self->overseeLoop(); });
    overseerRuns_ = true;
    return true;
  } catch (...) {
    return false;
  }
}

void WorkerPool::submit(std::shared_ptr<Job> job) {
  Job* j = job.get();
  // Before it is queued, so that no worker can be taking it meanwhile; a token stopped already
  // runs the callback here and now, and the overseer ends the job.
  j->onStop_.emplace(j->stop, Job::OnStop{weak_from_this(), j});
  bool wakeOverseer = false;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_release);
      // A job that no idle worker takes at once waits: its deadline is the overseer's to keep,
      // unless the overseer already waits for an earlier one.
      wakeOverseer = queue_.size() > idle_ && !overseerTimes_;
      // A worker for each queued job, as far as the pool may grow.
      if (queue_.size() > idle_ && workers_.size() < maxWorkers_) {
        try {
          workers_.emplace_back([self = shared_from_this()] { self->workLoop(); });
        } catch (...) {  // the job waits for a worker that is running
          if (workers_.empty()) {
            // No worker at all: the job ends as closed, on the overseer if there is one.
            job = std::move(queue_.back());
            queue_.pop_back();
            queued_.store(queue_.size(), std::memory_order_release);
          }
        }
      }
      if (!startOverseer()) wakeOverseer = false;  // for the deadlines of queued jobs
    }
  }
  work_.notify_one();
  if (wakeOverseer) oversee_.notify_one();
  if (job && claim(*job)) {  // refused: closed, or no thread could start
    post([job] { job->cancel(Job::Ended::Closed); });
  }
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (startOverseer()) {
      posts_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (!task) {
    oversee_.notify_one();
    return;
  }
  // No thread could be started: a detached one, or this thread as the last resort.
  try {
    std::thread([task]() mutable { task(); }).detach();
  } catch (...) {
    task();
  }
}

void WorkerPool::workLoop() {
  poolOf = this;
  for (;;) {
    std::shared_ptr<Job> job;
    // A worker that just ended a call looks for the next one a moment before it sleeps: calls
    // in flight are often started as others end, and a sleeping thread is slow to wake.
    const auto until = Clock::now() + kSpinFor;
    while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
      std::this_thread::yield();
    }
    {
      std::unique_lock lock(mu_);
      ++idle_;
      work_.wait(lock, [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (closed_) return;  // what is queued ends on the overseer, unsigned
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    // Claimed jobs are the overseer's; either way the job is dropped here, outside the lock.
    if (!claim(*job)) continue;
    try {
      job->run();
    } catch (...) {  // a completion that throws must not end the process
    }
  }
}

void WorkerPool::overseeLoop() {
  poolOf = this;
  std::unique_lock lock(mu_);
  for (;;) {
    // The queued jobs that ended, and the tasks, are taken at once and run outside the lock.
    std::vector<std::pair<std::shared_ptr<Job>, Job::Ended>> ending;
    std::deque<std::function<void()>> tasks;
    for (auto& job : stops_) ending.emplace_back(std::move(job), Job::Ended::Stopped);
    stops_.clear();
    tasks.swap(posts_);
    const Clock::time_point now = clock_->now();
    while (!queue_.empty() &&
           (closed_ || queue_.front()->claimed_ || queue_.front()->deadline <= now)) {
      ending.emplace_back(std::move(queue_.front()),
                          closed_ ? Job::Ended::Closed : Job::Ended::OutOfTime);
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    if (!ending.empty() || !tasks.empty()) {
      lock.unlock();
      for (auto& [job, why] : ending) {
        if (!claim(*job)) continue;
        try {
          job->cancel(why);
        } catch (...) {
        }
      }
      ending.clear();
      for (auto& task : tasks) {
        try {
          task();
        } catch (...) {
        }
      }
      tasks.clear();
      lock.lock();
      continue;
    }
    if (closed_) {
      // The workers' calls still end, and what they post comes here, until they are gone.
      if (workersGone_) {
        overseerRuns_ = false;
        return;
      }
      oversee_.wait(lock, [this] { return !stops_.empty() || !posts_.empty() || workersGone_; });
      continue;
    }
    overseerTimes_ = !queue_.empty();
    if (queue_.empty()) {
      oversee_.wait(lock);
    } else {
      oversee_.wait_for(lock, queue_.front()->deadline - now);
    }
    overseerTimes_ = false;
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> workers;
  std::thread overseer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  work_.notify_all();
  oversee_.notify_all();
  const auto here = std::this_thread::get_id();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& w : workers) {
    if (w.get_id() == here) {
      w.detach();  // a completion dropped the last handle: this worker ends on its own
    } else {
      w.join();
    }
  }
  {
    std::lock_guard lock(mu_);
    workersGone_ = true;
    overseer.swap(overseer_);
  }
  oversee_.notify_all();
  if (overseer.joinable()) {
    if (overseer.get_id() == here) {
      overseer.detach();
    } else {
      overseer.join();
    }
  }
}

}  // namespace norve::detail
