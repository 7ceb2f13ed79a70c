/*
 * Counts relayed requests and their bytes, and runs their jobs on threads started on demand.
 * Admit() takes a slot, Grow() adds bytes, and the lease's destructor returns both, so a Relay
 * must outlive its leases. Those counters are atomics outside the mutex, which guards the queue,
 * the threads and their state.
 */
#include "relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace halvecrest {

Relay::Relay(const RelayLimits& limits) : limits_(limits) {}

Relay::~Relay() {
  Shutdown();
}

void Relay::Leaving::Leave() {
  std::lock_guard lock(mutex_);
  left_.store(true);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::Leaving::Opened(int fd) {
  std::lock_guard lock(mutex_);
  open_.push_back(fd);
  // Leave() sets the flag under the same lock, so a socket is either in its list or shut down
  // here.
  if (left_.load()) ::shutdown(fd, SHUT_RDWR);
}

void Relay::Leaving::Close(int fd) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  ::close(fd);
}

Relay::Lease::~Lease() {
  relay_.memory_used_.fetch_sub(held_);
  relay_.slots_used_.fetch_sub(1);
}

bool Relay::Lease::Grow(std::size_t bytes) {
  std::uint64_t used = relay_.memory_used_.load();
  do {
    // Subtracting avoids the overflow that `used + bytes` could have; `used` never exceeds the
    // limit. With 10 bytes left, 11 are refused and nothing is charged.
    if (bytes > relay_.limits_.memory - used) return false;
  } while (!relay_.memory_used_.compare_exchange_weak(used, used + bytes));
  held_ += bytes;
  return true;
}

std::unique_ptr<Relay::Lease> Relay::Admit() {
  if (memory_used_.load() >= limits_.memory) return nullptr;
  int used = slots_used_.load();
  do {
    if (used >= limits_.slots) return nullptr;
  } while (!slots_used_.compare_exchange_weak(used, used + 1));
  return std::unique_ptr<Lease>(new Lease(*this));
}

bool Relay::Run(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: one may wait on its upstream for a long time.
  if (jobs_.size() > static_cast<std::size_t>(idle_) &&
      threads_.size() < static_cast<std::size_t>(limits_.slots)) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
      // A running thread gets to the job once it is free.
    }
  }
  wake_.notify_one();
  return true;
}

void Relay::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // The queue is drained before a stopping thread leaves.
    if (jobs_.empty()) return;  // stopping, with nothing left to do
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the next wait
    lock.lock();
  }
}

void Relay::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joining happens without the lock, which the workers need in order to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace halvecrest
