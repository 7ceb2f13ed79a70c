#include "call_runner.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "retry.hpp"

namespace norve::detail {
namespace {

using std::chrono::milliseconds;

/// Redirects followed by one attempt.
constexpr int kMaxRedirects = 10;

double jitter() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

void report(const EngineSettings& settings, const ExchangeInfo& info) {
  if (!settings.onExchange) return;
  try {
    settings.onExchange(info);
  } catch (...) {  // a hook that throws must not end the call
  }
}

// The state of one call between its exchanges.
class Run {
 public:
  Run(const CallRequest& request, const CallContext& cx)
      : rq_(request),
        cx_(cx),
        idempotent_(std::strcmp(request.method, "GET") == 0 && !request.hasBody),
        target_(request.url),
        targetPath_(request.path) {}

  CallEnd operator()() {
    for (;;) {
      if (cx_.stop.stop_requested()) return {cancelled(kRequestFailed, cx_.reason.why()), {}};
      if (cx_.clock.now() >= cx_.deadline) return {timedOut(), {}};
      auto lane = cx_.lanes.take(cx_.stop, cx_.deadline);
      if (!lane) return {laneError(lane.error()), {}};
      auto ran = exchange(**lane);
      if (!ran) {
        cx_.lanes.drop(std::move(*lane));
        return {Error::Wrap(kRequestFailed, ran.error()), {}};
      }
      if (ran->stopped || ran->outlived) {
        Error e = ran->stopped
                      ? (*lane)->stoppedError(Error::Plain(cx_.reason.why(), ErrorCode::Cancelled))
                      : (*lane)->stoppedError(deadlineCause());
        cx_.lanes.give(std::move(*lane));
        auto info = exchangeInfo(0, e.code());
        return {std::move(e), std::move(info)};
      }
      cx_.lanes.give(std::move(*lane));
      if (auto end = next(std::move(ran->outcome), ran->location)) return std::move(*end);
    }
  }

 private:
  // One exchange on `lane`; a kept connection found stale sends the same request again on a
  // connection of its own (nothing was sent on the stale one).
  Result<LaneRun> exchange(Lane& lane) {
    bool fresh = false;
    for (;;) {
      start_ = cx_.clock.now();
      RunRequest r;
      r.method = rq_.method;
      r.url = &target_;
      r.headers = rq_.headers;
      r.body = rq_.hasBody ? &rq_.body : nullptr;
      r.limit = std::max(std::chrono::ceil<milliseconds>(cx_.deadline - start_), milliseconds(1));
      r.maxBody = cx_.settings.maxBody;
      r.freshConnection = fresh;
      auto ran = lane.run(r, cx_.stop);
      if (ran) cx_.lanes.countOpened(lane.connectionsOpened());
      if (!ran || ran->stopped || ran->outlived || ran->outcome.end != RunEnd::StaleConnection) {
        return ran;
      }
      fresh = true;
    }
  }

  // After an exchange: the call's end, or nothing when it goes on (a redirect or a retry).
  std::optional<CallEnd> next(RunOutcome o, const std::string& location) {
    ExchangeInfo info = exchangeInfo(o.status, std::nullopt);
    info.HttpVersion = o.httpVersion;
    if (o.end == RunEnd::Failed) {
      info.Code = o.reply.error().code();
      if (isRetryable(idempotent_, o.kind, 0)) {
        if (retried(info, -1)) return std::nullopt;
        if (outOfAttempts()) o.reply = Error::Wrap(gaveUpPrefix(attempt_), o.reply.error());
      }
      return CallEnd{std::move(o.reply), std::move(info)};
    }
    if (o.status >= 400) info.Code = ErrorCode::Api;
    auto to = redirectTarget(o.status, idempotent_, target_,
                             location.empty() ? nullptr : location.c_str());
    if (to && to->has_value() && redirects_ == kMaxRedirects) {
      to = Error::Plain("stopped after " + std::to_string(kMaxRedirects) + " redirects",
                        ErrorCode::InvalidReply);
    }
    if (!to) {
      info.Code = to.error().code();
      return CallEnd{Error::Wrap(kRequestFailed, to.error()), std::move(info)};
    }
    if (to->has_value()) {
      report(cx_.settings, info);
      target_ = std::move(**to);
      targetPath_ = pathOf(target_);
      ++redirects_;
      return std::nullopt;
    }
    if (isRetryable(idempotent_, FailureKind::None, o.status)) {
      // The server (or a proxy in its place) answered: it may have read the body all the same.
      const bool answered = rq_.hasBody;
      if (retried(info, o.retryAfterSeconds)) {
        earlierMayHaveActed_ = earlierMayHaveActed_ || answered;
        return std::nullopt;
      }
      if (outOfAttempts()) o.reply->gaveUpAfter = attempt_;
    }
    o.reply->earlierMayHaveActed = earlierMayHaveActed_;
    return CallEnd{std::move(o.reply), std::move(info)};
  }

  // Starts the next attempt after the back-off wait, if one is allowed and fits in the call's
  // time; a stop during the wait ends the call (see the loop's first step).
  bool retried(const ExchangeInfo& info, long retryAfter) {
    if (attempt_ >= cx_.settings.retry.MaxAttempts) return false;
    const milliseconds wait = backoff(cx_.settings.retry, attempt_, retryAfter, jitter());
    const Clock::time_point now = cx_.clock.now();
    // A wait that would outlast the call's time gives the caller this attempt's answer instead.
    if (now + wait >= cx_.deadline) return false;
    report(cx_.settings, info);
    ++attempt_;
    redirects_ = 0;
    target_ = rq_.url;
    targetPath_ = rq_.path;
    if (wait > milliseconds::zero()) cx_.clock.sleepUntil(now + wait, cx_.stop);
    return true;
  }

  bool outOfAttempts() const {
    return cx_.settings.retry.MaxAttempts > 1 && attempt_ >= cx_.settings.retry.MaxAttempts;
  }

  ExchangeInfo exchangeInfo(long status, std::optional<ErrorCode> code) const {
    ExchangeInfo info;
    info.Method = rq_.method;
    info.Path = targetPath_;
    info.Status = static_cast<int>(status);
    info.Attempt = attempt_;
    info.Duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(cx_.clock.now() - start_, Clock::duration(std::chrono::microseconds(1))));
    info.Code = code;
    info.CallId = cx_.id;
    return info;
  }

  Error deadlineCause() const {
    return Error::Plain("context deadline exceeded (ClientOptions::Timeout of " +
                            std::to_string(cx_.settings.limit.count()) + "ms)",
                        ErrorCode::DeadlineExceeded);
  }
  Error timedOut() const { return deadlineExceeded(kRequestFailed, cx_.settings.limit); }
  Error laneError(const Error& e) const {
    if (e.code() == ErrorCode::Cancelled) return cancelled(kRequestFailed, cx_.reason.why());
    if (e.code() == ErrorCode::DeadlineExceeded) return timedOut();
    return Error::Wrap(kRequestFailed, e);
  }

  const CallRequest& rq_;
  const CallContext& cx_;
  const bool idempotent_;
  int attempt_ = 1;
  int redirects_ = 0;
  bool earlierMayHaveActed_ = false;
  std::string target_;  // where the current attempt goes (after redirects)
  std::string targetPath_;
  Clock::time_point start_;
};

}  // namespace

Error deadlineExceeded(const char* prefix, milliseconds limit) {
  return Error::Wrap(prefix, Error::Plain("context deadline exceeded (ClientOptions::Timeout of " +
                                              std::to_string(limit.count()) + "ms)",
                                          ErrorCode::DeadlineExceeded));
}

Error cancelled(const char* prefix, const char* why) {
  return Error::Wrap(prefix, Error::Plain(why, ErrorCode::Cancelled));
}

CallEnd runCall(const CallRequest& request, const CallContext& context) {
  return Run(request, context)();
}

}  // namespace norve::detail
