#include "engine.hpp"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <unordered_map>
#include <utility>

#include "out_of_memory.hpp"
#include "retry.hpp"

namespace norve::detail {
namespace {

using std::chrono::milliseconds;

/// Redirects followed by one attempt.
constexpr int kMaxRedirects = 10;
// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// The longest the I/O thread sleeps with nothing to do: a bound on how long a call that has
// finished stays in the engine's books.
constexpr milliseconds kLongestPoll{1000};

thread_local const Engine* workerOf = nullptr;

void curlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Workers: the CPUs this process may use, at least two (so one slow completion never holds up
// every other) and at most eight.
std::size_t workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return static_cast<std::size_t>(std::clamp(cpus, 2, 8));
}

}  // namespace

void runDetached(std::function<void()> task) {
  try {
    std::thread([task]() mutable {
      try {
        task();
      } catch (...) {  // nothing may escape a thread
      }
    }).detach();
    return;
  } catch (...) {
  }
  try {
    task();
  } catch (...) {
  }
}

namespace {

Error cancelled(const char* prefix, const char* why = "context canceled") {
  return Error::Wrap(prefix, Error::Plain(why, ErrorCode::Cancelled));
}

Error deadlineExceeded(const char* prefix, milliseconds limit) {
  return Error::Wrap(prefix, Error::Plain("context deadline exceeded (ClientOptions::Timeout of " +
                                              std::to_string(limit.count()) + "ms)",
                                          ErrorCode::DeadlineExceeded));
}

constexpr const char* kRequestFailed = "norve: request failed: ";
constexpr const char* kDecodeFailed = "norve: failed to decode response: ";
constexpr const char* kClientClosed = "client closed";

}  // namespace

// One multi handle and the books of the calls it runs: the engine's own, driven by the I/O thread
// (or a caller on an idle engine), or a lane, driven by one synchronous caller at a time.
struct Engine::Io {
  explicit Io(bool isLane) : lane(isLane) {}
  ~Io() {
    // Transfers go first, then the multi handle closes the kept connections (through the socket
    // book, which goes last).
    live.clear();
    idle.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  SocketBook book;  // before everything that can hold a connection
  CURLM* multi = nullptr;
  const bool lane;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> live;
  std::deque<std::uint64_t> waiting;  // for a connection slot, oldest attempts first
  std::vector<std::unique_ptr<Transfer>> idle;
  // Transfers admitted. The engine's own count changes under `laneMu_` as well, so that lanes
  // and the engine's own transfers stay within the connection cap together.
  std::size_t running = 0;

  struct Timer {
    Clock::time_point at;
    std::uint64_t id;
    bool deadline;  // else the end of a back-off wait
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;

  std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit{0.0, 1.0};

  Call* find(std::uint64_t id) {
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second.get();
  }
  std::shared_ptr<Call> shared(std::uint64_t id) {
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }
};

bool Call::complete() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  // A lane forgets its call as soon as its caller is done with it.
  if (engine_ != nullptr && !onLane_) engine_->retire(id_);
  return true;
}

void Call::abandonDecode(bool deadline) {
  abort(deadline ? deadlineExceeded(kDecodeFailed, engine_->settings().limit)
                 : cancelled(kDecodeFailed));
}

void Call::StopNotice::operator()() const noexcept {
  if (lane != nullptr) {
    curl_multi_wakeup(lane);  // its caller looks at the token when it wakes
  } else if (auto e = engine.lock()) {
    e->stop(id);
  }
}

std::shared_ptr<Engine> Engine::make(EngineSettings settings) {
  return std::shared_ptr<Engine>(new Engine(std::move(settings)));
}

Engine::Engine(EngineSettings settings)
    : settings_([&] {
        settings.limit = std::min(settings.limit, kLongestLimit);
        settings.maxConnections = std::max<std::size_t>(settings.maxConnections, 1);
        return std::move(settings);
      }()),
      ioState_(std::make_unique<Io>(false)) {
  ioState_->book.countInto(&sockets_);
}

Engine::~Engine() {
  shutdown();
  idleLanes_.clear();
  ioState_.reset();
}

// A multi handle that keeps at most `cap` connections.
Result<void> Engine::openMulti(Io& io, std::size_t cap) {
  io.multi = curl_multi_init();
  if (io.multi == nullptr) return Error::Plain("libcurl could not create a multi handle");
  const long c = static_cast<long>(std::min<std::size_t>(cap, static_cast<std::size_t>(1) << 30));
  for (auto ok : {NORVE_MULTI_SETOPT(io.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, c),
                  NORVE_MULTI_SETOPT(io.multi, CURLMOPT_MAX_HOST_CONNECTIONS, c),
                  NORVE_MULTI_SETOPT(io.multi, CURLMOPT_MAXCONNECTS, c)}) {
    if (!ok) return ok.error();
  }
  return {};
}

Result<void> Engine::start() {
  if (running_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  if (started_) {
    if (startFailure_) return *startFailure_;
    return {};
  }
  if (stopping_) return Error::Plain(kClientClosed, ErrorCode::Cancelled);
  started_ = true;
  const auto fail = [this](Error e) -> Result<void> {
    startFailure_ = e;
    return e;
  };
  curlGlobalInit();
  if (auto ok = openMulti(*ioState_, settings_.maxConnections); !ok) {
    if (ioState_->multi != nullptr) curl_multi_cleanup(std::exchange(ioState_->multi, nullptr));
    return fail(ok.error());
  }
  multi_ = ioState_->multi;
  try {
    const std::size_t n = workerCount();
    {
      std::lock_guard work(workMu_);
      // The connections kept busy, and a call being signed on every worker meanwhile.
      pacingLimit_ = std::min<std::size_t>(settings_.maxConnections, std::size_t{1} << 20) + n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      workers_.emplace_back([self = shared_from_this()] { self->workLoop(); });
      std::lock_guard work(workMu_);
      ++workersAlive_;
    }
    io_ = std::thread([self = shared_from_this()] { self->ioLoop(); });
  } catch (const std::exception& e) {
    // The workers that did start end once they see no I/O thread will feed them.
    {
      std::lock_guard work(workMu_);
      ioDone_ = true;
    }
    workReady_.notify_all();
    return fail(Error::Plain(std::string("cannot start the client's threads: ") + e.what()));
  }
  running_.store(true, std::memory_order_release);
  return {};
}

void Engine::submit(std::shared_ptr<Call> call) {
  call->phase_ = Call::Phase::Finishing;  // until the I/O thread takes it
  if (auto ok = start(); !ok) {
    Error e = Error::Wrap(kRequestFailed, ok.error());
    if (call->endsInline) {
      call->end(std::move(e), {});
    } else {
      post([call, e]() mutable { call->end(std::move(e), {}); });
    }
    return;
  }
  call->engine_ = this;
  call->id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
  // A token already stopped runs the notice here and now; the I/O thread also looks at the token
  // when it takes the call, so the stop cannot be missed.
  call->onStop_.emplace(call->token, Call::StopNotice{weak_from_this(), call->id_, nullptr});
  bool wakeIo = false;
  bool wakeDriver = false;
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      // Whoever drives takes every new call at once: only the first of a burst wakes it. A caller
      // driving takes them too, and hands what is left to the I/O thread when it is done, so the
      // I/O thread sleeps on.
      const bool first = incoming_.empty();
      wakeIo = ioIdle_ && !callerDriving_;
      wakeDriver = first && !wakeIo;
      incoming_.push_back(call);
    } else {
      lock.unlock();
      Error e = cancelled(kRequestFailed, kClientClosed);
      if (call->endsInline) {
        call->end(std::move(e), {});
      } else {
        post([call, e]() mutable { call->end(std::move(e), {}); });
      }
      return;
    }
  }
  if (wakeIo) idle_.notify_one();
  if (wakeDriver) curl_multi_wakeup(multi_);
}

void Engine::post(std::function<void()> task) {
  enqueue(std::move(task), Queue::Tasks);
}

struct Engine::PacedTask {
  std::function<void()> run;
  std::atomic<bool> taken{false};  // by a worker in turn, or by a stop
  struct OnStop {
    std::weak_ptr<Engine> engine;
    std::weak_ptr<PacedTask> task;
    void operator()() const noexcept;
  };
  std::optional<std::stop_callback<OnStop>> onStop;
};

void Engine::PacedTask::OnStop::operator()() const noexcept {
  auto e = engine.lock();
  auto t = task.lock();
  if (!e || !t || t->taken.exchange(true)) return;
  try {
    {
      std::lock_guard lock(e->workMu_);
      ++e->pacedRunning_;  // its `pacedDone` comes as for one taken in turn
    }
    e->enqueue([t] { t->run(); }, Queue::Tasks);
  } catch (...) {  // out of memory: it runs in its turn
    t->taken = false;
  }
}

void Engine::postPaced(std::stop_token token, std::function<void()> task) {
  if (!start()) return runDetached(std::move(task));
  auto paced = std::make_shared<PacedTask>();
  paced->run = std::move(task);
  // Before it is queued, so that no worker can be taking it meanwhile; a token already stopped
  // runs the callback here and now, and the queued entry is then skipped.
  paced->onStop.emplace(std::move(token), PacedTask::OnStop{weak_from_this(), paced});
  {
    std::unique_lock lock(workMu_);
    if (workersAlive_ == 0) {
      lock.unlock();
      if (!paced->taken.exchange(true)) runDetached([paced] { paced->run(); });
      return;
    }
    paced_.push_back(std::move(paced));
  }
  workReady_.notify_one();
}

void Engine::pacedDone() {
  bool wake = false;
  {
    std::lock_guard lock(workMu_);
    if (pacedRunning_ > 0) --pacedRunning_;
    // Mostly called on a worker, which takes the next paced task itself; the wake-up is for the
    // rare end reported elsewhere.
    wake = workerOf != this && pacedReady();
  }
  if (wake) workReady_.notify_one();
}

// Under `workMu_`.
bool Engine::pacedReady() const {
  return !paced_.empty() && (pacedRunning_ < pacingLimit_ || ioDone_);
}

void Engine::enqueue(std::function<void()> task, Queue queue) {
  if (!start()) return runDetached(std::move(task));
  {
    std::unique_lock lock(workMu_);
    if (workersAlive_ == 0) {
      lock.unlock();
      return runDetached(std::move(task));
    }
    // Ends go ahead of new work, so that results flow out (and their memory goes) while a burst
    // of new calls is still being signed.
    (queue == Queue::Ends ? ends_ : tasks_).push_back(std::move(task));
  }
  workReady_.notify_one();
}

bool Engine::onWorker() const {
  return workerOf == this;
}

void Engine::stop(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || multi_ == nullptr) return;
    stops_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

void Engine::retire(std::uint64_t id) {
  // No wake-up: the I/O thread forgets finished calls whenever it next runs.
  std::lock_guard lock(mu_);
  if (!stopping_) retired_.push_back(id);
}

void Engine::shutdown() {
  bool wasStarted = false;
  closing_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    wasStarted = started_;
  }
  if (!wasStarted) return;
  idle_.notify_all();
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  const auto here = std::this_thread::get_id();
  if (io_.joinable()) {
    if (io_.get_id() == here) {
      io_.detach();
    } else {
      io_.join();
    }
  }
  {
    std::lock_guard lock(workMu_);
    ioDone_ = true;
  }
  workReady_.notify_all();
  for (std::thread& w : workers_) {
    if (!w.joinable()) continue;
    if (w.get_id() == here) {
      w.detach();  // a completion dropped the last handle: this worker ends on its own
    } else {
      w.join();
    }
  }
}

void Engine::workLoop() {
  workerOf = this;
  for (;;) {
    std::function<void()> task;
    // A task that a stop took ahead of its turn: dropped only once the lock is let go, as it may
    // hold the client's last handle, whose drop takes the lock again.
    std::shared_ptr<PacedTask> skipped;
    {
      std::unique_lock lock(workMu_);
      workReady_.wait(
          lock, [this] { return !ends_.empty() || !tasks_.empty() || pacedReady() || ioDone_; });
      if (!ends_.empty() || !tasks_.empty()) {
        auto& queue = !ends_.empty() ? ends_ : tasks_;
        task = std::move(queue.front());
        queue.pop_front();
      } else if (!paced_.empty()) {
        std::shared_ptr<PacedTask> paced = std::move(paced_.front());
        paced_.pop_front();
        if (paced->taken.exchange(true)) {  // a stop took it ahead of its turn
          skipped = std::move(paced);
          continue;
        }
        ++pacedRunning_;
        task = [paced] {
          paced->onStop.reset();  // no stop reaches it any more
          paced->run();
        };
      } else {
        --workersAlive_;
        return;
      }
    }
    try {
      task();
    } catch (...) {  // a caller's completion that throws must not end the process
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Driving a multi handle: the I/O thread, a caller on an idle engine, or a caller on its lane.

void Engine::ioLoop() {
  Io& io = *ioState_;
  std::unique_lock drive(driveMu_);
  for (;;) {
    try {
      if (!ioRound(nullptr)) break;
      forgetEnded(io);
      // With nothing in flight the thread sleeps without the multi handle, so that a
      // synchronous caller can drive its own call (see `tryDrive`).
      bool idle = false;
      if (io.live.empty()) {
        std::unique_lock queue(mu_);
        if (incoming_.empty() && !stopping_) {
          idle = true;
          handOff_ = false;
          ioIdle_ = true;
          drive.unlock();
          idle_.wait(queue, [this] {
            return stopping_ || handOff_ || (!incoming_.empty() && !callerDriving_);
          });
          ioIdle_ = false;
          handOff_ = false;
          queue.unlock();
          drive.lock();
        }
      }
      if (!idle) waitForActivity(io);
    } catch (const std::bad_alloc&) {
      // Out of memory in the engine's own books: the calls go on; the next round tries again.
      if (!drive.owns_lock()) drive.lock();
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  try {
    endAll(io);
  } catch (const std::bad_alloc&) {
  }
}

bool Engine::tryDrive(const std::shared_ptr<Call>& call) {
  if (!start()) return false;
  std::unique_lock drive(driveMu_, std::try_to_lock);
  if (!drive.owns_lock()) return false;  // the I/O thread or another caller is driving
  {
    std::lock_guard queue(mu_);
    if (stopping_) return false;
    callerDriving_ = true;
  }
  call->engine_ = this;
  call->id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
  call->onStop_.emplace(call->token, Call::StopNotice{weak_from_this(), call->id_, nullptr});
  Io& io = *ioState_;
  intake(io, call, Clock::now());
  while (ioRound(call.get()) && call->phase_ != Call::Phase::Finishing) waitForActivity(io);
  // Forget what has ended; whatever is left is the I/O thread's again.
  forgetEnded(io);
  bool left = false;
  {
    std::lock_guard queue(mu_);
    callerDriving_ = false;
    left = !io.live.empty() || !incoming_.empty();
    if (left) handOff_ = true;
  }
  drive.unlock();
  if (left) idle_.notify_one();
  return true;
}

// One round of the I/O loop, on whichever thread drives; false once the engine is shutting
// down. A caller driving its own call (`until`) returns as soon as that call has ended.
bool Engine::ioRound(const Call* until) {
  Io& io = *ioState_;
  std::vector<std::shared_ptr<Call>> in;
  std::vector<std::uint64_t> stops;
  std::vector<std::uint64_t> retired;
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    in.swap(incoming_);
    stops.swap(stops_);
    retired.swap(retired_);
    stopping = stopping_;
  }
  for (std::uint64_t id : retired) io.live.erase(id);
  const Clock::time_point now = Clock::now();
  for (auto& call : in) intake(io, std::move(call), now);
  if (stopping) return false;
  for (std::uint64_t id : stops) stopById(io, id);
  perform(io, now, until);
  return true;
}

// Timers, new runs, transfers and what finished, once; stops early once `until` has ended.
void Engine::perform(Io& io, Clock::time_point now, const Call* until) {
  fireTimers(io, now);
  startWaiting(io);
  if (until != nullptr && until->phase_ == Call::Phase::Finishing) return;
  int stillRunning = 0;
  curl_multi_perform(io.multi, &stillRunning);
  readDone(io);
  if (until != nullptr && until->phase_ == Call::Phase::Finishing) return;
  startWaiting(io);
}

bool Engine::runOnLane(const std::shared_ptr<Call>& call) {
  if (settings_.maxConnections < 2 || !start()) return false;  // the engine keeps one for itself
  {
    std::lock_guard queue(mu_);
    if (stopping_) return false;
  }
  std::unique_ptr<Io> lane = takeLane();
  if (!lane) return false;
  Io& io = *lane;
  call->engine_ = this;
  call->id_ = nextId_.fetch_add(1, std::memory_order_relaxed);
  call->onLane_ = true;
  try {
    call->onStop_.emplace(call->token, Call::StopNotice{{}, call->id_, io.multi});
    intake(io, call, Clock::now());
    while (call->phase_ != Call::Phase::Finishing) {
      if (call->token.stop_requested()) {
        cancel(io, call, "context canceled");
        break;
      }
      perform(io, Clock::now(), call.get());
      if (call->phase_ == Call::Phase::Finishing) break;
      waitForActivity(io);
    }
  } catch (const std::bad_alloc&) {
    // The lane's books could not grow: the call ends here, whatever it was doing.
    if (call->phase_ != Call::Phase::Finishing) {
      cancelOutOfMemory(io, call);
    }
  }
  call->onStop_.reset();  // waits for a stop running now: none reaches the lane after this
  io.live.clear();
  io.waiting.clear();
  io.timers = {};
  returnLane(std::move(lane));
  return true;
}

std::unique_ptr<Engine::Io> Engine::takeLane() {
  {
    std::lock_guard lock(laneMu_);
    if (!idleLanes_.empty()) {
      std::unique_ptr<Io> lane = std::move(idleLanes_.back());
      idleLanes_.pop_back();
      return lane;
    }
    // Each lane holds at most one connection; with the engine's own transfers and kept
    // connections, they stay within the cap, and the engine keeps one for itself.
    const std::size_t cap = settings_.maxConnections;
    const std::size_t engineHolds = std::max(ioState_->running, ioState_->book.open());
    if (lanes_ + 2 > cap || engineHolds + lanes_ + 1 > cap) return nullptr;
    ++lanes_;
  }
  std::unique_ptr<Io> lane;
  try {
    lane = std::make_unique<Io>(true);
    lane->book.countInto(&sockets_);
    if (!openMulti(*lane, 1)) lane.reset();
  } catch (const std::bad_alloc&) {
    lane.reset();
  }
  if (!lane) {
    std::lock_guard lock(laneMu_);
    --lanes_;
  }
  return lane;
}

void Engine::returnLane(std::unique_ptr<Io> lane) {
  try {
    std::lock_guard lock(laneMu_);
    idleLanes_.push_back(std::move(lane));
    return;
  } catch (const std::bad_alloc&) {
  }
  lane.reset();  // closes its connection before its place is given back
  std::lock_guard lock(laneMu_);
  --lanes_;
}

// Whether the engine's own multi handle may start one more transfer, counting it if so. Lanes
// that wait unused give their connections back first.
bool Engine::admit(Io& io) {
  if (io.lane) {
    if (io.running >= 1) return false;
    ++io.running;
    return true;
  }
  const std::size_t cap = settings_.maxConnections;
  std::vector<std::unique_ptr<Io>> closing;
  {
    std::lock_guard lock(laneMu_);
    if (io.running + lanes_ < cap) {
      ++io.running;
      return true;
    }
    closing.swap(idleLanes_);
  }
  if (closing.empty()) return false;
  // Their connections close before this transfer may open one; until then they still count.
  const std::size_t closed = closing.size();
  closing.clear();
  std::lock_guard lock(laneMu_);
  lanes_ -= closed;
  if (io.running + lanes_ >= cap) return false;
  ++io.running;
  return true;
}

void Engine::unadmit(Io& io) {
  if (io.lane) {
    --io.running;
    return;
  }
  std::lock_guard lock(laneMu_);
  --io.running;
}

void Engine::forgetEnded(Io& io) {
  std::vector<std::uint64_t> retired;
  {
    std::lock_guard queue(mu_);
    retired.swap(retired_);
  }
  for (std::uint64_t id : retired) io.live.erase(id);
}

void Engine::waitForActivity(Io& io) {
  milliseconds wait = kLongestPoll;
  if (!io.timers.empty()) {
    const auto left = io.timers.top().at - Clock::now();
    wait = std::clamp(std::chrono::ceil<milliseconds>(left), milliseconds(0), kLongestPoll);
  }
  curl_multi_poll(io.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

void Engine::intake(Io& io, std::shared_ptr<Call> call, Clock::time_point now) {
  Call& c = *call;
  c.target_ = c.url;
  c.targetPath_ = c.path;
  io.timers.push({c.deadline, c.id_, true});
  io.live.emplace(c.id_, call);
  c.phase_ = Call::Phase::Waiting;
  if (c.token.stop_requested()) {
    endCall(call, cancelled(kRequestFailed), std::nullopt);
  } else if (now >= c.deadline) {
    endCall(call, deadlineExceeded(kRequestFailed, settings_.limit), std::nullopt);
  } else {
    io.waiting.push_back(c.id_);
  }
}

static ExchangeInfo attemptInfo(const Call& c, const std::string& path, int attempt, long status,
                                Clock::duration took, std::optional<ErrorCode> code) {
  ExchangeInfo info;
  info.Method = c.method;
  info.Path = path;
  info.Status = static_cast<int>(status);
  info.Attempt = attempt;
  info.Duration = std::chrono::duration_cast<std::chrono::microseconds>(took);
  info.Code = code;
  info.CallId = c.id();
  return info;
}

std::unique_ptr<Transfer> Engine::takeRunning(Io& io, Call& c) {
  std::unique_ptr<Transfer> t = std::move(c.transfer_);
  curl_multi_remove_handle(io.multi, t->easy());
  unadmit(io);
  connectionsOpened_ += static_cast<std::size_t>(t->connectionsOpened());
  return t;
}

void Engine::release(Io& io, std::unique_ptr<Transfer> t) {
  // The header list belongs to the caller's client; nothing may point at it once pooled.
  if (NORVE_SETOPT(t->easy(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr))) {
    io.idle.push_back(std::move(t));
  }
}

void Engine::cancelOutOfMemory(Io& io, const std::shared_ptr<Call>& call) noexcept {
  if (call->phase_ == Call::Phase::Running) takeRunning(io, *call);  // the transfer goes too
  call->phase_ = Call::Phase::Finishing;
  call->end(outOfMemoryError(), {});
}

void Engine::stopById(Io& io, std::uint64_t id) {
  if (std::shared_ptr<Call> call = io.shared(id)) cancel(io, call, "context canceled");
}

void Engine::cancel(Io& io, const std::shared_ptr<Call>& call, const char* why) {
  Call& c = *call;
  switch (c.phase_) {
    case Call::Phase::New:
    case Call::Phase::Waiting:
    case Call::Phase::Backoff:
      endCall(call, cancelled(kRequestFailed, why), std::nullopt);
      return;
    case Call::Phase::Running: {
      auto t = takeRunning(io, c);
      Error e = t->stoppedError(Error::Plain(why, ErrorCode::Cancelled));
      release(io, std::move(t));
      auto info = attemptInfo(c, c.targetPath_, c.attempt_, 0, Clock::now() - c.runStart_,
                              ErrorCode::Cancelled);
      endCall(call, std::move(e), std::move(info));
      return;
    }
    case Call::Phase::Finishing:
      abortCall(call, cancelled(kDecodeFailed, why));
      return;
  }
}

void Engine::fireTimers(Io& io, Clock::time_point now) {
  // A call's deadline stays in the heap after the call ends; when those outnumber the calls in
  // flight, the heap is rebuilt from the live ones, so it stays in proportion to them.
  if (io.timers.size() > 2 * io.live.size() + 1024) {
    std::vector<Io::Timer> keep;
    keep.reserve(2 * io.live.size());
    while (!io.timers.empty()) {
      if (io.live.count(io.timers.top().id) != 0) keep.push_back(io.timers.top());
      io.timers.pop();
    }
    io.timers = decltype(io.timers)(std::greater<>(), std::move(keep));
  }
  while (!io.timers.empty() && io.timers.top().at <= now) {
    const Io::Timer timer = io.timers.top();
    io.timers.pop();
    std::shared_ptr<Call> call = io.shared(timer.id);
    if (!call) continue;
    Call& c = *call;
    if (!timer.deadline) {
      if (c.phase_ == Call::Phase::Backoff && c.backoffUntil_ == timer.at) {
        c.phase_ = Call::Phase::Waiting;
        io.waiting.push_front(c.id_);
      }
      continue;
    }
    switch (c.phase_) {
      case Call::Phase::New:
      case Call::Phase::Waiting:
      case Call::Phase::Backoff:
        endCall(call, deadlineExceeded(kRequestFailed, settings_.limit), std::nullopt);
        break;
      case Call::Phase::Running:
        // libcurl's own limit for the run ends it about now, with its own account of what had
        // arrived; this only catches a run that outlives it.
        if (now - c.deadline > milliseconds(250)) {
          auto t = takeRunning(io, c);
          Error e =
              t->stoppedError(Error::Plain("context deadline exceeded (ClientOptions::Timeout of " +
                                               std::to_string(settings_.limit.count()) + "ms)",
                                           ErrorCode::DeadlineExceeded));
          release(io, std::move(t));
          auto info = attemptInfo(c, c.targetPath_, c.attempt_, 0, now - c.runStart_,
                                  ErrorCode::DeadlineExceeded);
          endCall(call, std::move(e), std::move(info));
        } else {
          io.timers.push({now + milliseconds(50), c.id_, true});
        }
        break;
      case Call::Phase::Finishing:
        abortCall(call, deadlineExceeded(kDecodeFailed, settings_.limit));
        break;
    }
  }
}

bool Engine::startWaiting(Io& io) {
  bool started = false;
  while (!io.waiting.empty()) {
    std::shared_ptr<Call> call = io.shared(io.waiting.front());
    if (!call || call->phase_ != Call::Phase::Waiting) {  // ended while it waited
      io.waiting.pop_front();
      continue;
    }
    if (!admit(io)) break;
    io.waiting.pop_front();
    if (startRun(io, call, Clock::now())) {
      started = true;
    } else {
      unadmit(io);
    }
  }
  return started;
}

// True when the call's transfer runs; otherwise the call has ended.
bool Engine::startRun(Io& io, const std::shared_ptr<Call>& call, Clock::time_point now) {
  Call& c = *call;
  if (now >= c.deadline) {
    endCall(call, deadlineExceeded(kRequestFailed, settings_.limit), std::nullopt);
    return false;
  }
  std::unique_ptr<Transfer> t;
  if (!io.idle.empty()) {
    t = std::move(io.idle.back());
    io.idle.pop_back();
  } else {
    auto made = Transfer::make(io.book);
    if (!made) {
      endCall(call, Error::Wrap(kRequestFailed, made.error()), std::nullopt);
      return false;
    }
    t = std::move(*made);
  }
  RunRequest r;
  r.method = c.method;
  r.url = &c.target_;
  r.headers = c.headers;
  r.body = c.hasBody ? &c.body : nullptr;
  r.limit = std::max(std::chrono::ceil<milliseconds>(c.deadline - now), milliseconds(1));
  r.maxBody = settings_.maxBody;
  r.freshConnection = c.fresh_;
  c.fresh_ = false;
  if (auto ok = t->prepare(r, &c); !ok) {
    endCall(call, Error::Wrap(kRequestFailed, ok.error()), std::nullopt);
    return false;  // a transfer that refused an option is not used again
  }
  if (CURLMcode mc = curl_multi_add_handle(io.multi, t->easy()); mc != CURLM_OK) {
    endCall(call,
            Error::Wrap(kRequestFailed, Error::Plain(std::string("curl_multi_add_handle: ") +
                                                     curl_multi_strerror(mc))),
            std::nullopt);
    return false;
  }
  c.transfer_ = std::move(t);
  c.phase_ = Call::Phase::Running;
  c.runStart_ = now;
  return true;
}

void Engine::readDone(Io& io) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(io.multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // `msg` is gone once the handle is removed
    auto* owner = static_cast<Call*>(Transfer::owner(easy));
    std::shared_ptr<Call> call = owner != nullptr ? io.shared(owner->id_) : nullptr;
    if (!call || call->transfer_ == nullptr || call->transfer_->easy() != easy) {
      curl_multi_remove_handle(io.multi, easy);  // cannot happen: every run has its call
      continue;
    }
    auto t = takeRunning(io, *call);
    RunOutcome outcome = t->finish(result);
    std::string location;
    if (outcome.end == RunEnd::Reply) {
      char* where = nullptr;  // absolute: libcurl resolves it against the target
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &where);
      if (where != nullptr) location = where;
    }
    release(io, std::move(t));
    handleOutcome(io, call, std::move(outcome), location, Clock::now() - call->runStart_);
  }
}

void Engine::handleOutcome(Io& io, const std::shared_ptr<Call>& call, RunOutcome o,
                           const std::string& location, Clock::duration took) {
  Call& c = *call;
  if (o.end == RunEnd::StaleConnection) {
    // Nothing was sent on it; the same attempt goes out again on a connection of its own.
    c.fresh_ = true;
    c.phase_ = Call::Phase::Waiting;
    io.waiting.push_front(c.id_);
    return;
  }
  const bool idempotent = std::strcmp(c.method, "GET") == 0 && !c.hasBody;
  ExchangeInfo info = attemptInfo(c, c.targetPath_, c.attempt_, o.status, took, std::nullopt);
  if (o.end == RunEnd::Failed) {
    info.Code = o.reply.error().code();
    if (isRetryable(idempotent, o.kind, 0)) {
      if (tryRetry(io, call, info, -1)) return;
      if (outOfAttempts(c)) o.reply = Error::Wrap(gaveUpPrefix(c.attempt_), o.reply.error());
    }
    endCall(call, std::move(o.reply), std::move(info));
    return;
  }
  if (o.status >= 400) info.Code = ErrorCode::Api;
  auto next = redirectTarget(o.status, idempotent, c.target_,
                             location.empty() ? nullptr : location.c_str());
  if (next && next->has_value() && c.redirects_ == kMaxRedirects) {
    next = Error::Plain("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                        ErrorCode::InvalidReply);
  }
  if (!next) {
    info.Code = next.error().code();
    endCall(call, Error::Wrap(kRequestFailed, next.error()), std::move(info));
    return;
  }
  if (next->has_value()) {
    record(c, std::move(info));
    c.target_ = std::move(**next);
    c.targetPath_ = pathOf(c.target_);
    ++c.redirects_;
    c.phase_ = Call::Phase::Waiting;
    io.waiting.push_front(c.id_);
    return;
  }
  if (isRetryable(idempotent, FailureKind::None, o.status)) {
    if (tryRetry(io, call, info, o.retryAfterSeconds)) {
      // The server (or a proxy in its place) answered: it may have read the body all the same.
      if (c.hasBody) c.earlierMayHaveActed_ = true;
      return;
    }
    if (outOfAttempts(c)) o.reply->gaveUpAfter = c.attempt_;
  }
  o.reply->earlierMayHaveActed = c.earlierMayHaveActed_;
  endCall(call, std::move(o.reply), std::move(info));
}

// The call's last allowed attempt has been made, and it was allowed more than one.
bool Engine::outOfAttempts(const Call& call) const {
  return settings_.retry.MaxAttempts > 1 && call.attempt_ >= settings_.retry.MaxAttempts;
}

bool Engine::tryRetry(Io& io, const std::shared_ptr<Call>& call, const ExchangeInfo& info,
                      long retryAfter) {
  Call& c = *call;
  if (c.attempt_ >= settings_.retry.MaxAttempts) return false;
  const milliseconds wait = backoff(settings_.retry, c.attempt_, retryAfter, io.unit(io.rng));
  const Clock::time_point now = Clock::now();
  // A wait that would outlast the call's time gives the caller this attempt's answer instead.
  if (now + wait >= c.deadline) return false;
  record(c, info);
  ++c.attempt_;
  c.redirects_ = 0;
  c.target_ = c.url;
  c.targetPath_ = c.path;
  if (wait <= milliseconds::zero()) {
    c.phase_ = Call::Phase::Waiting;
    io.waiting.push_front(c.id_);
  } else {
    c.phase_ = Call::Phase::Backoff;
    c.backoffUntil_ = now + wait;
    io.timers.push({c.backoffUntil_, c.id_, false});
  }
  return true;
}

// An exchange that did not end its call is reported at once, so that retries show as they
// happen.
void Engine::record(Call&, const ExchangeInfo& info) {
  if (!settings_.onExchange) return;
  try {
    settings_.onExchange(info);
  } catch (...) {  // a hook that throws must not end the call
  }
}

void Engine::endCall(const std::shared_ptr<Call>& call, Result<HttpReply> reply,
                     std::optional<ExchangeInfo> info) {
  call->phase_ = Call::Phase::Finishing;
  std::string().swap(call->body);  // never sent again: its memory goes now, not with the call
  Exchanges exchanges;
  if (settings_.recordExchanges && info) {
    exchanges.list.push_back(std::move(*info));
    exchanges.lastIsFinal = true;
    call->final_ = exchanges;  // for an abort that cuts the decoding short
  }
  if (call->endsInline) {
    call->end(std::move(reply), std::move(exchanges));
    return;
  }
  enqueue(
      [call, reply = std::move(reply), exchanges = std::move(exchanges)]() mutable {
        call->end(std::move(reply), std::move(exchanges));
      },
      Queue::Ends);
}

void Engine::abortCall(const std::shared_ptr<Call>& call, Error error) {
  if (call->endsInline) {
    call->abort(std::move(error));
    return;
  }
  enqueue([call, error = std::move(error)]() mutable { call->abort(std::move(error)); },
          Queue::Ends);
}

// The last handle was dropped: every call still in flight ends as cancelled.
void Engine::endAll(Io& io) {
  auto live = std::move(io.live);
  io.live.clear();
  for (auto& [id, call] : live) cancel(io, call, kClientClosed);
  io.waiting.clear();
  io.timers = {};
}

}  // namespace norve::detail
