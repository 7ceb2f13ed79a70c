// What the ring behind GET /v1/requests costs: one Record per answered request, from one thread
// and from eight at once (they share its lock), and a poll of everything against a poll of what
// is new (`since`, what the dashboard sends). Run: build/release/bench/devserver/request_log_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "request_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using norve::devserver::RequestLog;

const std::string kAgent(64, 'a');

// Nanoseconds per Record with `threads` recording at once, each `each` times.
double recordNanos(RequestLog& log, int threads, int each) {
  std::vector<std::thread> workers;
  auto begin = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&log, each] {
      for (int i = 0; i < each; ++i)
        log.Record(1798000000000u + static_cast<unsigned>(i), "POST", "/v1/assert", 401,
                   "BAD_SIGNATURE", kAgent);
    });
  }
  for (auto& w : workers) w.join();
  auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  return elapsed / (static_cast<double>(threads) * each);
}

// Median microseconds of `runs` polls.
double pollMicros(const RequestLog& log, std::uint64_t since, int runs, std::size_t& bytes) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    std::string json = log.JSON(since);
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    bytes = json.size();
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main() {
  RequestLog log;
  constexpr int kEach = 1'000'000;
  std::printf("Record, 1 thread:          %6.1f ns per request\n", recordNanos(log, 1, kEach));
  std::printf("Record, 8 threads at once: %6.1f ns per request (wall time / requests)\n",
              recordNanos(log, 8, kEach / 8));
  std::size_t bytes = 0;
  double all = pollMicros(log, 0, 1001, bytes);
  std::printf("poll of all %zu kept:      %6.1f us, %zu bytes\n", RequestLog::kCapacity, all,
              bytes);
  // The dashboard's steady state: it passes the last id it saw, and a few came since.
  std::uint64_t last = kEach * 2;
  double recent = pollMicros(log, last - 3, 1001, bytes);
  std::printf("poll of the 3 newest:      %6.1f us, %zu bytes\n", recent, bytes);
  return 0;
}
