// What the client's calls share beneath the public glue: the client's fixed settings, how a
// reply becomes each call's result, the one function that runs a call on the thread that
// carries it (the caller's, or a worker's for a call in flight), and the job of a call in flight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine.hpp"
#include "http.hpp"
#include "json_reader.hpp"
#include "norve/assertion.hpp"
#include "norve/options.hpp"
#include "norve/query.hpp"
#include "norve/signer.hpp"
#include "out_of_memory.hpp"
#include "worker_pool.hpp"

namespace norve::detail {

/// What every call of one client shares, alive as long as any of its calls.
struct ClientSettings {
  ClientSettings(std::string url, std::shared_ptr<const Signer> s, ClientOptions o);

  const std::string baseURL;
  const std::string assertURL;  // the same for every Assert
  const std::shared_ptr<const Signer> signer;
  ClientOptions options;  // without its Headers once made (see the constructor)
  const std::optional<Error> transportProblem;  // a bad header or an unreadable file
  // The agent id never changes, so both header sets are made once.
  const HeaderList getHeaders;
  const HeaderList bodyHeaders;

 private:
  // The SDK's own header lines followed by the caller's (unless those cannot be sent at all),
  // which go to the base URL's origin only.
  HeaderList withCallerHeaders(std::vector<std::string> lines) const;

 public:
  /// Reports the exchange that ended a call, once its result is known: a reply that could not
  /// be decoded failed as an exchange too.
  template <class T>
  void report(std::optional<ExchangeInfo>& last, const Result<T>& result) const {
    if (!options.OnExchange || !last) return;
    if (!result && !last->Code) last->Code = result.error().code();
    try {
      options.OnExchange(*last);
    } catch (...) {  // a hook that throws must not end the call
    }
  }
};

/// How a reply becomes a call's result, its reading ended early by `limits`.
template <class T>
using Decoder = Result<T> (*)(HttpReply&, const ReadLimits*);

Result<std::string> readCreateResponse(HttpReply& reply, const ReadLimits* limits);
Result<SkepticResult> readSkepticResult(HttpReply& reply, const ReadLimits* limits);
Result<std::string> readSkepticText(HttpReply& reply, const ReadLimits* limits);

/// Validates, signs and attaches the one signature entry, then writes the body.
Result<std::string> signedBody(const Signer& signer, Assertion assertion);

/// The deadline of a call that starts at `start`.
Clock::time_point deadlineFrom(Clock::time_point start, std::chrono::milliseconds limit);

/// Runs `task` on a thread of its own (for a caller with no engine to run it on); on the calling
/// thread only when no thread can be started.
void runDetached(std::function<void()> task);

/// The error of a decode that a stop or the deadline ended: as the call's own stop says it.
Error decodeStopped(Engine& engine, const CallStop& stop, const Error& failure);

/// Runs a call on this thread: its exchanges, then the decoding of the final reply, which a stop
/// or the deadline ends early. The exchange that ended the call is reported before the result.
template <class T>
Result<T> runHere(Engine& engine, const ClientSettings& settings, const CallRequest& request,
                  const CallStop& stop, Clock::time_point deadline, Decoder<T> decode) {
  CallEnd end = engine.run(request, stop, deadline, engine.newCallId());
  if (!end.reply) {
    Result<T> failed(end.reply.error());
    settings.report(end.last, failed);
    return failed;
  }
  // The decoder reads the steady clock; the deadline is the engine clock's.
  const ReadLimits limits{stop.token(), Clock::now() + (deadline - engine.clock().now())};
  Result<T> r = decode(*end.reply, &limits);
  if (!r && (r.error().code() == ErrorCode::Cancelled ||
             r.error().code() == ErrorCode::DeadlineExceeded)) {
    r = decodeStopped(engine, stop, r.error());
  }
  settings.report(end.last, r);
  return r;
}

// A call in flight, waiting for a worker and then run whole on it: sign (an `Assert`), the
// exchanges, the decoding, `done`. What it holds is what the call needs, never the client
// itself, so that dropping the last handle still ends it.
template <class T>
class AsyncJob final : public WorkerPool::Job {
 public:
  AsyncJob(std::shared_ptr<Engine> engine, std::shared_ptr<const ClientSettings> settings,
           Decoder<T> decode, std::function<void(Result<T>)> done)
      : engine_(std::move(engine)),
        settings_(std::move(settings)),
        decode_(decode),
        done_(std::move(done)) {}

  std::optional<Assertion> toSign;  // signed on the worker, into `request.body`
  CallRequest request;

  void run() override {
    finish(returningOutOfMemory([this]() -> Result<T> { return call(); }));
  }
  void cancel(Ended why) override {
    const std::chrono::milliseconds limit = engine_->settings().limit;
    finish(why == Ended::OutOfTime
               ? deadlineExceeded(kRequestFailed, limit)
               : cancelled(kRequestFailed,
                           why == Ended::Stopped ? "context canceled" : "client closed"));
  }

 private:
  Result<T> call() {
    CallStop stop(this->stop, engine_->closing());
    if (stop.stopped()) return cancelled(kRequestFailed, stop.reason().why());
    if (toSign) {
      auto body = signedBody(*settings_->signer, std::move(*toSign));
      toSign.reset();
      if (!body) return body.error();
      request.body = std::move(*body);
    }
    if (engine_->clock().now() >= deadline) {
      return deadlineExceeded(kRequestFailed, engine_->settings().limit);
    }
    return runHere<T>(*engine_, *settings_, request, stop, deadline, decode_);
  }

  void finish(Result<T> r) {
    std::string().swap(request.body);  // never sent again: its memory goes now
    auto done = std::move(done_);      // whatever it holds goes with it, on this thread
    done_ = nullptr;
    if (done) done(std::move(r));
  }

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<const ClientSettings> settings_;
  const Decoder<T> decode_;
  std::function<void(Result<T>)> done_;
};

}  // namespace norve::detail
