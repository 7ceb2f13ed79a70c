// The bounds of the fetch relay: how many relayed requests may be in flight, how much of their
// bodies may sit in memory together, and the threads their blocking fetches run on (never an I/O
// thread). A request is admitted with a Lease, which it keeps until its reply has been written or
// its connection is gone: only then are its slot and its bytes given back.
//
//   Relay relay({.slots = 256, .memory = 256 << 20});
//   std::unique_ptr<Relay::Lease> lease = relay.Admit();  // nullptr: busy, answer 503 at once
//   relay.Run([&] { body.append(data); return lease->Grow(data.size()); });
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvecrest {

struct RelayLimits {
  int slots = 256;                     // relayed requests in flight at once
  std::uint64_t memory = 268'435'456;  // bytes of relayed bodies held at once
};

class Relay {
 public:
  explicit Relay(const RelayLimits& limits);
  ~Relay();  // waits for the running jobs
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Whether the client a request is for has left, and the upstream sockets its fetch has open, so
  // that the client leaving wakes the fetch at once instead of at its next progress check.
  // Shared by the lease and whoever watches the client; safe from any thread.
  class Leaving {
   public:
    // Marks the client gone and shuts the fetch's open sockets down.
    void Leave();
    bool Left() const { return left_.load(std::memory_order_relaxed); }
    // A socket the fetch has opened; shut down at once when the client has already left.
    void Opened(int fd);
    // In place of close(): forgets the socket, then closes it, so that Leave() never reaches a
    // number the system has given to another socket since.
    void Close(int fd);

   private:
    std::atomic<bool> left_{false};
    std::mutex mutex_;
    std::vector<int> open_;
  };

  // One admitted request's share: a slot, and the body bytes it has been granted so far.
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Charges `bytes` more against the shared budget; false, charging nothing, when they do not
    // fit. The grant lasts until the lease is dropped.
    bool Grow(std::size_t bytes);
    std::uint64_t Held() const { return held_; }

    // Told, from any thread and even after the lease is gone, once the client has left: the
    // fetch stops early, since its reply can no longer be written.
    std::shared_ptr<Leaving> LeavingState() const { return leaving_; }
    bool Abandoned() const { return leaving_->Left(); }

   private:
    friend class Relay;
    explicit Lease(Relay& relay) : relay_(relay) {}
    Relay& relay_;
    std::uint64_t held_ = 0;
    std::shared_ptr<Leaving> leaving_ = std::make_shared<Leaving>();
  };

  // A lease when a slot is free and the budget is not spent; nullptr otherwise.
  std::unique_ptr<Lease> Admit();

  // Runs `job` on one of the relay's threads (started as needed, at most one per slot). False
  // when no thread could be had; the job has not run then.
  bool Run(std::function<void()> job);

  // Waits for the queued and running jobs, then stops the threads. Admit and Run must not be
  // called afterwards. The destructor does this too.
  void Shutdown();

  int SlotsInUse() const { return slots_used_.load(); }
  std::uint64_t MemoryInUse() const { return memory_used_.load(); }

 private:
  void Work();

  const RelayLimits limits_;
  std::atomic<int> slots_used_{0};
  std::atomic<std::uint64_t> memory_used_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace halvecrest
