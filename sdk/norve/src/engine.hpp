// One client's engine: one libcurl multi handle driven by one I/O thread, and a few worker threads
// for everything that must not hold up the I/O thread (signing, decoding, the callers' own
// completions and hooks).
//
// The I/O thread takes new calls and stops through `curl_multi_wakeup`, runs every transfer with
// `curl_multi_poll`, and reads what finished with `curl_multi_info_read`. It also keeps each
// call's deadline and back-off waits, applies the redirect and retry rules between attempts, and
// admits at most `maxConnections` transfers at once (the rest wait their turn), so the
// connections to the server stay within that cap and are shared by every call.
//
// A synchronous caller runs its call on a lane instead (`runOnLane`): a multi handle with one
// connection that the caller drives itself, with the same steps on the lane's own books. Lanes
// and the engine's own transfers share the cap; the engine closes idle lanes when it needs room.
//
// Each call ends exactly once: `Call::end` carries the engine's last word (a reply or an error),
// `Call::abort` a stop, a deadline or the engine's shutdown arriving while the call's owner is
// still decoding; whichever claims the call first reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "norve/options.hpp"

namespace norve::detail {

using Clock = std::chrono::steady_clock;

class Engine;

struct EngineSettings {
  std::chrono::milliseconds limit{30000};  ///< of each whole call
  std::size_t maxBody = 0;                 ///< 0: no limit
  std::size_t maxConnections = 1;
  RetryPolicy retry;
  /// Told of each exchange that does not end its call as soon as it ends, on the thread that
  /// drives the call; a call's last exchange goes to the call's owner (see `Exchanges`).
  std::function<void(const ExchangeInfo&)> onExchange;
  bool recordExchanges = false;  ///< whether calls hand their last exchange to their owner
};

/// The exchange that ended a call, for its owner to report once it knows the call's result (a
/// reply that fails to decode failed as an exchange too); empty when the call ended without one.
struct Exchanges {
  std::vector<ExchangeInfo> list;
  bool lastIsFinal = false;  ///< the last one is the call's final attempt (its code may change)
};

/// One call as the engine carries it. Its owner fills the request, derives to decode and
/// report, and hands it to `Engine::submit`.
class Call : public std::enable_shared_from_this<Call> {
 public:
  virtual ~Call() = default;

  // The request, fixed once submitted.
  const char* method = "GET";
  std::string url;
  std::string path;  ///< for `ExchangeInfo::Path`
  const HeaderList* headers = nullptr;
  std::string body;
  bool hasBody = false;
  Clock::time_point deadline;
  std::stop_token token;
  /// True when `end` and `abort` only hand the outcome to a waiting caller, so they may run on the
  /// I/O thread; otherwise they run on a worker.
  bool endsInline = false;

  /// The engine's last word: the final reply (any status) or the error, with every exchange the
  /// call made, for the owner to report before it reports the call's end.
  virtual void end(Result<HttpReply> reply, Exchanges exchanges) = 0;
  /// A stop, the deadline or the engine's shutdown, arriving after `end`: it ends the call unless
  /// `end`'s report has claimed it.
  virtual void abort(Error error) = 0;
  /// For a caller whose call ran on a lane (see `Engine::runOnLane`) and is still being decoded
  /// on a worker: `abort` with the stop's or the deadline's error.
  void abandonDecode(bool deadline);
  bool ranOnLane() const { return onLane_; }
  /// The call's id within its engine, for `ExchangeInfo::CallId`; 0 until it runs.
  std::uint64_t id() const { return id_; }

 protected:
  /// True for the first of `end`'s report and `abort` only; the engine then forgets the call.
  bool complete();
  /// For `abort`, once it has claimed the call: the exchange `end` was given, whose reply the
  /// abort cut short, so that it is reported all the same.
  Exchanges abortedExchanges() { return std::move(final_); }
  /// The engine running the call (valid inside `end` and `abort`).
  Engine& engine() const { return *engine_; }

 private:
  friend class Engine;
  enum class Phase { New, Waiting, Running, Backoff, Finishing };

  std::atomic<bool> claimed_{false};
  Engine* engine_ = nullptr;
  std::uint64_t id_ = 0;
  bool onLane_ = false;  // set before the call runs
  // Kept by whoever drives the books the call is in (the engine's own, or its lane's).
  Phase phase_ = Phase::New;
  int attempt_ = 1;
  int redirects_ = 0;
  bool fresh_ = false;  // the next run must open a connection of its own
  std::string target_;  // where the current attempt goes (after redirects)
  std::string targetPath_;
  std::unique_ptr<Transfer> transfer_;  // while running only
  Clock::time_point runStart_;
  Clock::time_point backoffUntil_;
  bool earlierMayHaveActed_ = false;  // an earlier attempt of a request with a body got a reply
  Exchanges final_;                   // a copy of what `end` was given, for `abortedExchanges`

  struct StopNotice {
    std::weak_ptr<Engine> engine;
    std::uint64_t id;
    CURLM* lane;  // the lane the call runs on, whose caller looks at the token; else null
    void operator()() const noexcept;
  };
  // Last, so that it goes first: once it is gone no stop can reach the engine for this call.
  std::optional<std::stop_callback<StopNotice>> onStop_;
};

/// Runs `task` on a thread of its own (for a caller with no engine to run it on); on the calling
/// thread only when no thread can be started.
void runDetached(std::function<void()> task);

/// Waits for `outcome`, the promise of a call that ran on a lane, after `Engine::runOnLane`: a
/// decode still running on a worker is abandoned at once when the call's token is stopped or its
/// deadline passes, as the engine does for its own calls.
template <class Future>
void awaitLaneOutcome(Call& call, Future& outcome) {
  if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  std::stop_callback onStop(call.token, [&call] { call.abandonDecode(false); });
  if (outcome.wait_until(call.deadline) == std::future_status::timeout) call.abandonDecode(true);
}

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> make(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Takes the call on. Its end is always reported from another thread than the caller's (or, for
  /// a call that `endsInline`, possibly from this one when the engine cannot run at all).
  void submit(std::shared_ptr<Call> call);
  /// Runs a call that `endsInline` on the calling thread, driving the multi handle itself until
  /// the call has ended (and any other call that arrives meanwhile), when nobody else is driving:
  /// a synchronous call on an idle engine then costs no hand-over between threads. False, with
  /// the call untouched, when the engine is busy: `submit` it instead.
  bool tryDrive(const std::shared_ptr<Call>& call);
  /// Runs a call that `endsInline` on a lane of its own: a multi handle with one connection,
  /// driven by the calling thread until the call has ended, so that synchronous calls from
  /// several threads run side by side as each thread's own transfer would. Lanes are kept for
  /// the next call; with the engine's own connections they stay within `maxConnections`, and
  /// unused ones are closed when the engine's own calls need their room. False, with the call
  /// untouched, when no lane is free and none may be opened.
  bool runOnLane(const std::shared_ptr<Call>& call);
  /// Runs `task` on a worker thread, never inside this call. False when no thread could be
  /// started; the task is then run on a thread of its own, or here as a last resort.
  void post(std::function<void()> task);
  /// `post` for the start of a call that will end through this engine (signing an assertion):
  /// taken after every other task, and only while fewer than `pacingLimit()` such calls are
  /// unanswered, so that a burst of new calls is signed as fast as calls end rather than all at
  /// once, and the signing leaves room on few cores for the I/O thread. Each task posted here
  /// must be followed by exactly one `pacedDone` once its call has ended (or failed to start).
  /// When `token` is stopped, the task is taken at once (its call then ends as cancelled without
  /// waiting for its turn).
  void postPaced(std::stop_token token, std::function<void()> task);
  void pacedDone();
  std::size_t pacingLimit() const { return pacingLimit_; }
  /// True on one of this engine's worker threads.
  bool onWorker() const;
  /// True once `shutdown` has begun: a call not yet started ends as cancelled instead.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  /// Ends every call in flight with `Cancelled`, then waits for the engine's threads (except the
  /// calling thread, if it is one of them, which finishes on its own). Idempotent.
  void shutdown();

  const EngineSettings& settings() const { return settings_; }
  std::size_t connectionsOpened() const { return connectionsOpened_; }
  /// The most connections this engine and its lanes have held open at once.
  std::size_t peakConnections() const { return sockets_.peak.load(); }

 private:
  friend class Call;
  explicit Engine(EngineSettings settings);
  struct Io;

  Result<void> start();
  enum class Queue { Ends, Tasks, Paced };
  void enqueue(std::function<void()> task, Queue queue);
  bool pacedReady() const;
  void stop(std::uint64_t id);
  void retire(std::uint64_t id);
  void ioLoop();
  bool ioRound(const Call* until);
  void perform(Io& io, Clock::time_point now, const Call* until);
  void forgetEnded(Io& io);
  void waitForActivity(Io& io);
  void workLoop();
  static Result<void> openMulti(Io& io, std::size_t cap);
  std::unique_ptr<Io> takeLane();
  void returnLane(std::unique_ptr<Io> lane);
  bool admit(Io& io);
  void unadmit(Io& io);

  // The driving thread's steps, on the engine's own books or a lane's.
  void intake(Io& io, std::shared_ptr<Call> call, Clock::time_point now);
  void stopById(Io& io, std::uint64_t id);
  // Ends `call` as cancelled, saying `why`, whatever it is doing.
  void cancel(Io& io, const std::shared_ptr<Call>& call, const char* why);
  void cancelOutOfMemory(Io& io, const std::shared_ptr<Call>& call) noexcept;
  void fireTimers(Io& io, Clock::time_point now);
  bool startWaiting(Io& io);
  bool startRun(Io& io, const std::shared_ptr<Call>& call, Clock::time_point now);
  void readDone(Io& io);
  void handleOutcome(Io& io, const std::shared_ptr<Call>& call, RunOutcome outcome,
                     const std::string& location, Clock::duration took);
  bool tryRetry(Io& io, const std::shared_ptr<Call>& call, const ExchangeInfo& info,
                long retryAfter);
  std::unique_ptr<Transfer> takeRunning(Io& io, Call& call);
  void release(Io& io, std::unique_ptr<Transfer> t);
  void endCall(const std::shared_ptr<Call>& call, Result<HttpReply> reply,
               std::optional<ExchangeInfo> info);
  void abortCall(const std::shared_ptr<Call>& call, Error error);
  void record(Call& call, const ExchangeInfo& info);
  bool outOfAttempts(const Call& call) const;
  void endAll(Io& io);

  const EngineSettings settings_;
  std::atomic<bool> running_{false};  // started, and able to take calls
  std::atomic<bool> closing_{false};  // `shutdown` has begun
  std::atomic<std::size_t> connectionsOpened_{0};
  SocketBook::Totals sockets_;  // every socket of the engine's own books and of its lanes
  std::atomic<std::uint64_t> nextId_{1};
  CURLM* multi_ = nullptr;

  // Whoever drives the multi handle and the I/O state holds this: the I/O thread, or a caller
  // driving its own call. Never taken while `mu_` is held.
  std::mutex driveMu_;
  std::condition_variable idle_;  // with `mu_`: the I/O thread, asleep with nothing to drive
  bool handOff_ = false;          // under `mu_`: a caller left calls in flight to the I/O thread
  bool callerDriving_ = false;    // under `mu_`: a caller drives (see `tryDrive`)
  bool ioIdle_ = false;           // under `mu_`: the I/O thread waits on `idle_`

  // Shared with the I/O thread.
  std::mutex mu_;
  bool started_ = false;
  bool stopping_ = false;
  std::optional<Error> startFailure_;
  std::vector<std::shared_ptr<Call>> incoming_;
  std::vector<std::uint64_t> stops_;
  std::vector<std::uint64_t> retired_;

  // The workers' queue.
  std::mutex workMu_;
  std::condition_variable workReady_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> ends_;  // calls' ends, taken before new work
  struct PacedTask;
  std::deque<std::shared_ptr<PacedTask>> paced_;  // see `postPaced`, taken last
  std::size_t pacedRunning_ = 0;                  // paced tasks taken whose `pacedDone` is due
  std::size_t pacingLimit_ = 0;                   // set once the workers start
  bool ioDone_ = false;
  std::size_t workersAlive_ = 0;

  // Lanes: each a multi handle with at most one connection, for one synchronous caller at a time.
  std::mutex laneMu_;
  std::vector<std::unique_ptr<Io>> idleLanes_;
  std::size_t lanes_ = 0;  // made and not yet closed, in use or idle

  std::thread io_;
  std::vector<std::thread> workers_;
  std::unique_ptr<Io> ioState_;  // the engine's own books, touched by whoever drives
};

}  // namespace norve::detail
