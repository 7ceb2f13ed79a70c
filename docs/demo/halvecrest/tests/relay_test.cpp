#include "relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace halvecrest {
namespace {

using namespace std::chrono_literals;

TEST(Relay, SlotsAreHeldUntilTheLeaseIsDropped) {
  Relay relay({.slots = 3, .memory = 1000});
  std::vector<std::unique_ptr<Relay::Lease>> leases;
  for (int i = 0; i < 3; ++i) {
    leases.push_back(relay.Admit());
    ASSERT_NE(leases.back(), nullptr) << i;
  }
  EXPECT_EQ(relay.Admit(), nullptr) << "a fourth request got a slot";
  EXPECT_EQ(relay.SlotsInUse(), 3);
  leases.pop_back();
  EXPECT_NE(relay.Admit(), nullptr) << "a dropped lease did not give its slot back";
  leases.clear();
  EXPECT_EQ(relay.SlotsInUse(), 0);
}

TEST(Relay, BodiesShareOneBudget) {
  Relay relay({.slots = 10, .memory = 1000});
  auto a = relay.Admit();
  auto b = relay.Admit();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Grow(600));
  EXPECT_FALSE(b->Grow(401)) << "the budget was overrun";
  EXPECT_EQ(b->Held(), 0u) << "a refused grant was charged";
  EXPECT_TRUE(b->Grow(400));
  EXPECT_EQ(relay.MemoryInUse(), 1000u);
  // A spent budget turns new requests away at once, before they fetch anything.
  EXPECT_EQ(relay.Admit(), nullptr);
  a.reset();
  EXPECT_EQ(relay.MemoryInUse(), 400u);
  auto c = relay.Admit();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Grow(600));
  EXPECT_FALSE(c->Grow(1));
}

// Each job gets a thread of its own, so one waiting on a slow upstream never holds up another;
// Shutdown waits for the jobs that are running.
TEST(Relay, JobsRunSideBySideAndShutdownWaitsForThem) {
  constexpr int kJobs = 8;
  Relay relay({.slots = kJobs, .memory = 1});
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0, finished = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(relay.Run([&] {
      std::unique_lock lock(mutex);
      ++inside;
      all_in.notify_all();
      // Returns only once every job is inside at the same time.
      if (all_in.wait_for(lock, 10s, [&] { return inside == kJobs; })) ++finished;
    }));
  }
  relay.Shutdown();
  EXPECT_EQ(finished, kJobs) << "jobs did not all run at once";
  EXPECT_FALSE(relay.Run([] {})) << "a job was taken after shutdown";
}

}  // namespace
}  // namespace halvecrest
