#include "engine.hpp"

#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <utility>

namespace norve::detail {
namespace {

// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// Workers: one per connection, but no more than four per CPU this process may use (at least
// eight): a worker beyond that only takes turns on the CPUs with the others (measured: 64
// workers on two cores ran 10,000 calls in flight at 0.65 of eight threads calling Assert).
std::size_t mostWorkers(std::size_t connections) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  const std::size_t byCpus = std::max<std::size_t>(8, 4 * static_cast<std::size_t>(cpus));
  return std::min(connections, byCpus);
}

void curlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

}  // namespace

std::shared_ptr<Engine> Engine::make(EngineSettings settings, std::shared_ptr<EngineClock> clock) {
  curlGlobalInit();
  return std::shared_ptr<Engine>(new Engine(std::move(settings), std::move(clock)));
}

Engine::Engine(EngineSettings settings, std::shared_ptr<EngineClock> clock)
    : settings_([&] {
        settings.limit = std::min(settings.limit, kLongestLimit);
        settings.maxConnections = std::max<std::size_t>(settings.maxConnections, 1);
        return std::move(settings);
      }()),
      clock_(std::move(clock)),
      lanes_(settings_.maxConnections, clock_) {}

Engine::~Engine() {
  shutdown();
}

CallEnd Engine::run(const CallRequest& request, const CallStop& stop, Clock::time_point deadline,
                    std::uint64_t id) {
  const CallContext context{settings_, lanes_, *clock_, id, stop.token(), stop.reason(), deadline};
  return runCall(request, context);
}

WorkerPool& Engine::workers() {
  std::lock_guard lock(poolMu_);
  if (!pool_) {
    pool_ = WorkerPool::make(mostWorkers(settings_.maxConnections), clock_);
    if (closing_.stop_requested()) pool_->shutdown();  // its calls end as the client's closed
  }
  return *pool_;
}

bool Engine::onOwnThread() const {
  std::lock_guard lock(poolMu_);
  return pool_ && pool_->onPoolThread();
}

void Engine::shutdown() {
  if (!closing_.request_stop()) return;  // once
  lanes_.close();
  std::shared_ptr<WorkerPool> pool;
  {
    std::lock_guard lock(poolMu_);
    pool = pool_;
  }
  if (pool) pool->shutdown();
}

}  // namespace norve::detail
