#include "engine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace norve::detail {
namespace {

// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// Workers: one per connection, so that every connection can carry a call in flight.
constexpr std::size_t kMostWorkers = 256;
std::size_t mostWorkers(std::size_t connections) {
  return std::min(connections, kMostWorkers);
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
      lanes_(settings_.maxConnections, clock_, settings_.transport) {}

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
    if (closing_[0].stop_requested()) pool_->shutdown();  // its calls end as the client's closed
  }
  return *pool_;
}

std::stop_token Engine::closing() const {
  // A thread keeps to one source; threads are spread over all of them.
  static std::atomic<std::size_t> nextThread{0};
  thread_local const std::size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed);
  return closing_[mine % kClosingSources].get_token();
}

bool Engine::onOwnThread() const {
  std::lock_guard lock(poolMu_);
  return pool_ && pool_->onPoolThread();
}

void Engine::shutdown() {
  if (!closing_[0].request_stop()) return;  // once
  for (std::stop_source& s : closing_) s.request_stop();
  lanes_.close();
  std::shared_ptr<WorkerPool> pool;
  {
    std::lock_guard lock(poolMu_);
    pool = pool_;
  }
  if (pool) pool->shutdown();
}

}  // namespace norve::detail
