#include "norve/client.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "engine.hpp"
#include "http.hpp"
#include "json_writer.hpp"
#include "out_of_memory.hpp"
#include "records.hpp"
#include "testing.hpp"
#include "url_encoding.hpp"

namespace norve {

namespace {

using detail::Clock;
using detail::HttpReply;

// A longer limit would overflow the clock arithmetic of the deadline; a year is no limit at all.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);
// Replies up to this size are decoded by a synchronous call's own thread: their decoding cannot
// hold the call measurably past its deadline. Larger ones are decoded on a worker while the
// caller waits, so that a stop or the deadline still ends the call at once.
constexpr std::size_t kDecodeInCaller = 64 * 1024;

// What every call of one client shares, alive as long as any of its calls.
struct Settings {
  Settings(std::string url, std::shared_ptr<const Signer> s, ClientOptions o)
      : baseURL(std::move(url)),
        assertURL(baseURL + "/v1/assert"),
        signer(std::move(s)),
        options(std::move(o)),
        getHeaders({agentHeader()}),
        // An empty "Expect:" keeps libcurl from waiting for a 100-continue on larger bodies.
        bodyHeaders({"Content-Type: application/json", agentHeader(), "Expect:"}) {}

  std::string agentHeader() const {
    return "X-Agent-Id: " + (signer ? signer->PublicKey() : std::string());
  }

  const std::string baseURL;
  const std::string assertURL;  // the same for every Assert
  const std::shared_ptr<const Signer> signer;
  const ClientOptions options;
  // The agent id never changes, so both header sets are made once.
  const detail::HeaderList getHeaders;
  const detail::HeaderList bodyHeaders;

  // Reports a call's exchanges in order; a final attempt whose reply could not be decoded
  // failed as an exchange too.
  template <class T>
  void report(detail::Exchanges& exchanges, const Result<T>& result) const {
    if (!options.OnExchange || exchanges.list.empty()) return;
    ExchangeInfo& last = exchanges.list.back();
    if (exchanges.lastIsFinal && !result && !last.Code) last.Code = result.error().code();
    for (const ExchangeInfo& info : exchanges.list) {
      try {
        options.OnExchange(info);
      } catch (...) {  // a hook that throws must not end the call
      }
    }
  }
};

template <class T>
using Decoder = Result<T> (*)(HttpReply&);

// Steps 7 and 8 of the exchange: a failure reply becomes an `APIError`, a success is decoded.
template <class T, class Decode>
Result<T> readReply(HttpReply& reply, Decode decode) {
  if (reply.status >= 400) {
    Error failure = detail::decodeFailure(reply.status, reply.body);
    if (reply.gaveUpAfter > 0) return Error::Wrap(detail::gaveUpPrefix(reply.gaveUpAfter), failure);
    return failure;
  }
  auto decoded = detail::returningOutOfMemory([&]() -> Result<T> { return decode(reply.body); });
  // The cause's code stays: InvalidReply for text that does not fit, ReplyTooLarge past the
  // decode bound, Internal when memory ran out.
  if (!decoded) return Error::Wrap("norve: failed to decode response: ", decoded.error());
  return decoded;
}

// A 409 to a later attempt, after one that the server may have acted on, can be the server
// refusing that very attempt's assertion a second time: stored, then, when the reply names it.
Result<std::string> readCreateResponse(HttpReply& reply) {
  if (reply.status == 409 && reply.earlierMayHaveActed) {
    if (std::string stored = detail::duplicateOf(reply.body); !stored.empty()) return stored;
    APIError failure = detail::decodeFailure(reply.status, reply.body);
    failure.Message += " (an earlier attempt of this call may have stored it)";
    return Error(std::move(failure));
  }
  return readReply<std::string>(reply,
                                [](std::string_view body) { return detail::decodeCreated(body); });
}

Result<SkepticResult> readSkepticResult(HttpReply& reply) {
  return readReply<SkepticResult>(
      reply, [](std::string_view body) { return detail::decodeSkeptic(body); });
}

// The reply's own text, once it has been read as an analysis.
Result<std::string> readSkepticText(HttpReply& reply) {
  auto read = readSkepticResult(reply);
  if (!read) return read.error();
  return std::move(reply.body);
}

// A call whose caller gets its result through `done`, on a worker thread.
template <class T>
class AsyncCall final : public detail::Call {
 public:
  AsyncCall(std::shared_ptr<const Settings> settings, Decoder<T> decode,
            std::function<void(Result<T>)> done)
      : settings_(std::move(settings)), decode_(decode), done_(std::move(done)) {}

  void end(Result<HttpReply> reply, detail::Exchanges exchanges) override {
    Result<T> r = reply ? decode_(*reply) : Result<T>(reply.error());
    if (!complete()) return;  // a stop or the deadline came first
    settings_->report(exchanges, r);
    report(std::move(r));
  }
  void abort(Error error) override {
    if (!complete()) return;
    Result<T> r(std::move(error));
    detail::Exchanges cut = abortedExchanges();
    settings_->report(cut, r);
    report(std::move(r));
  }

  /// The engine whose `pacedDone` this call's end owes (see `Engine::postPaced`).
  std::weak_ptr<detail::Engine> pacer;

 private:
  void report(Result<T> r) {
    if (auto engine = pacer.lock()) engine->pacedDone();
    auto done = std::move(done_);  // whatever it holds goes with it, on this thread
    done_ = nullptr;
    if (done) done(std::move(r));
  }

  const std::shared_ptr<const Settings> settings_;
  const Decoder<T> decode_;
  std::function<void(Result<T>)> done_;
};

// A call whose caller waits for it. Its ends only hand the outcome over, so they run wherever the
// engine reaches them.
template <class T>
class SyncCall final : public detail::Call {
 public:
  struct Outcome {
    std::optional<HttpReply> reply;  // for the caller to decode
    std::optional<Result<T>> result;
    detail::Exchanges exchanges;
  };

  SyncCall(Decoder<T> decode, bool decodeInCaller)
      : decode_(decode), decodeInCaller_(decodeInCaller) {
    endsInline = true;
  }
  std::future<Outcome> outcome() { return promise_.get_future(); }

  void end(Result<HttpReply> reply, detail::Exchanges exchanges) override {
    if (!reply) return settle({std::nullopt, Result<T>(reply.error()), std::move(exchanges)});
    if (decodeInCaller_ || reply->body.size() <= kDecodeInCaller) {
      return settle({std::move(*reply), std::nullopt, std::move(exchanges)});
    }
    auto self = std::static_pointer_cast<SyncCall>(shared_from_this());
    engine().post([self, reply = std::move(*reply), exchanges = std::move(exchanges)]() mutable {
      Result<T> r = self->decode_(reply);
      self->settle({std::nullopt, std::move(r), std::move(exchanges)});
    });
  }
  void abort(Error error) override {
    // Only the first of `end` and `abort` settles; the exchange is the claimer's to hand over.
    if (!complete()) return;
    promise_.set_value({std::nullopt, Result<T>(std::move(error)), abortedExchanges()});
  }

  Decoder<T> decoder() const { return decode_; }

 private:
  void settle(Outcome o) {
    if (complete()) promise_.set_value(std::move(o));
  }

  const Decoder<T> decode_;
  const bool decodeInCaller_;
  std::promise<Outcome> promise_;
};

// Validates, signs and attaches the one signature entry, then writes the body.
Result<std::string> signedBody(const Signer& signer, Assertion assertion) {
  auto signedAssertion = SignAssertion(signer, std::move(assertion));
  if (!signedAssertion) return signedAssertion.error();
  std::string body;
  body.reserve(512);
  detail::JsonWriter w(body);
  detail::write(w, *signedAssertion);
  if (auto ok = w.finish(); !ok) {
    return Error::Wrap("norve: failed to marshal request: ", ok.error(),
                       ErrorCode::InvalidArgument);
  }
  return body;
}

Clock::time_point deadlineFrom(Clock::time_point start, std::chrono::milliseconds limit) {
  return start + std::min(limit, kLongestLimit);
}

}  // namespace

namespace {

// Counts the forks this process came from: the child of a fork sees it change.
std::atomic<unsigned> forks{0};

unsigned forksSoFar() {
  static const bool counting = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
  }();
  (void)counting;
  return forks.load(std::memory_order_relaxed);
}

// Engines of clients made before a fork, dropped in the child: their threads do not exist here
// and their sockets are the parent's, so nothing of them may run. Reachable, never freed.
void abandon(std::shared_ptr<detail::Engine> engine) {
  static auto* abandoned = new std::vector<std::shared_ptr<detail::Engine>>();
  try {
    abandoned->push_back(std::move(engine));
  } catch (...) {  // out of memory: leaked unreachable instead
    new (std::nothrow) std::shared_ptr<detail::Engine>(std::move(engine));
  }
}

}  // namespace

struct Client::Impl {
  Impl(std::string url, std::shared_ptr<const Signer> s, ClientOptions o)
      : settings(std::make_shared<const Settings>(std::move(url), std::move(s), std::move(o))),
        engine(detail::Engine::make(engineSettings(settings->options))),
        urlProblem(checkedURL(settings->assertURL)),
        madeAfterForks(forksSoFar()) {}
  ~Impl() {
    if (forked()) {
      abandon(engine);
    } else {
      engine->shutdown();
    }
  }

  // True in the child of a fork made after this client: its engine belongs to the parent.
  bool forked() const { return forksSoFar() != madeAfterForks; }
  static Error forkedError() {
    return Error::Plain("norve: client was made in another process (fork); make a new client",
                        ErrorCode::InvalidArgument);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static detail::EngineSettings engineSettings(const ClientOptions& o) {
    detail::EngineSettings e;
    e.limit = o.Timeout;
    e.maxBody = o.MaxReplyBytes;
    e.maxConnections = o.MaxConnections;
    e.retry = o.Retry;
    // Exchanges that do not end their call are reported as they end; a call reports its last
    // one itself, after decoding, before it reports its end.
    e.onExchange = o.OnExchange;
    e.recordExchanges = static_cast<bool>(o.OnExchange);
    return e;
  }

  static std::optional<Error> checkedURL(const std::string& url) {
    if (auto ok = detail::checkURL(url); !ok) {
      return Error::Wrap("norve: failed to create request: ", ok.error());
    }
    return std::nullopt;
  }

  // What makes every call of this client fail before it starts, if anything.
  std::optional<Error> unusable() const {
    const ClientOptions& o = settings->options;
    const auto invalid = [](const std::string& why) {
      return Error::Plain("norve: invalid client options: " + why, ErrorCode::InvalidArgument);
    };
    if (!settings->signer) {
      return Error::Plain("norve: client has no signer", ErrorCode::InvalidArgument);
    }
    if (o.Timeout <= std::chrono::milliseconds::zero()) {
      return invalid("Timeout must be positive, got " + std::to_string(o.Timeout.count()) + "ms");
    }
    if (o.MaxConnections == 0) return invalid("MaxConnections must be positive, got 0");
    if (o.Retry.MaxAttempts < 1) {
      return invalid("Retry.MaxAttempts must be at least 1, got " +
                     std::to_string(o.Retry.MaxAttempts));
    }
    if (o.Retry.InitialBackoff.count() < 0 || o.Retry.MaxBackoff.count() < 0) {
      return invalid("Retry back-off must not be negative");
    }
    return std::nullopt;
  }

  // Fills a call's request.
  void describe(detail::Call& call, std::stop_token ctx, Clock::time_point start,
                const char* method, std::string url, std::string path,
                std::optional<std::string> body) const {
    call.method = method;
    call.url = std::move(url);
    call.path = std::move(path);
    call.hasBody = body.has_value();
    call.headers = call.hasBody ? &settings->bodyHeaders : &settings->getHeaders;
    if (body) call.body = std::move(*body);
    call.deadline = deadlineFrom(start, settings->options.Timeout);
    call.token = std::move(ctx);
  }

  // One exchange on the engine, waited for by the calling thread.
  template <class T>
  Result<T> runSync(std::stop_token ctx, Clock::time_point start, const char* method,
                    std::string url, std::string path, std::optional<std::string> body,
                    Decoder<T> decode) const {
    if (urlProblem) return *urlProblem;
    const bool hasBody = body.has_value();
    if (!(hasBody ? settings->bodyHeaders : settings->getHeaders).complete()) {
      return Error::Wrap("norve: request failed: ", Error::Plain("out of memory"));
    }
    // A completion calling back in waits here on a worker: it decodes its reply itself, so that
    // it never waits for a worker that may be itself.
    auto call = std::make_shared<SyncCall<T>>(decode, engine->onWorker());
    describe(*call, std::move(ctx), start, method, std::move(url), std::move(path),
             std::move(body));
    auto pending = call->outcome();
    if (!engine->runOnLane(call) && !engine->tryDrive(call)) engine->submit(call);
    if (call->ranOnLane()) detail::awaitLaneOutcome(*call, pending);
    auto o = pending.get();
    Result<T> r = o.result ? std::move(*o.result) : decode(*o.reply);
    settings->report(o.exchanges, r);
    return r;
  }

  const std::shared_ptr<const Settings> settings;
  const std::shared_ptr<detail::Engine> engine;
  const std::optional<Error> urlProblem;  // the base URL is the same for every call
  const unsigned madeAfterForks;
};

namespace detail {

struct ClientAccess {
  static Client::Impl& impl(const Client& c) { return *c.impl_; }
  static const std::shared_ptr<Client::Impl>& shared(const Client& c) { return c.impl_; }

  // The client's state for one call: a shared hold on it, so that dropping the last `Client`
  // while this call runs leaves the call's state alive until it returns.
  static Result<std::shared_ptr<Client::Impl>> hold(const Client& c) {
    if (!c.impl_) return emptyClient();
    if (c.impl_->forked()) return Client::Impl::forkedError();
    if (auto e = c.impl_->unusable()) return *e;
    return c.impl_;
  }
  // The engine that reports an error ending a call before it starts, if one can.
  static detail::Engine* reporter(const Client& c) {
    return c.impl_ && !c.impl_->forked() ? c.impl_->engine.get() : nullptr;
  }
  static Error emptyClient() {
    return Error::Plain("norve: client is empty", ErrorCode::InvalidArgument);
  }
};

std::size_t ConnectionsOpenedForTesting(const Client& client) {
  return ClientAccess::impl(client).engine->connectionsOpened();
}

std::size_t PeakConnectionsForTesting(const Client& client) {
  return ClientAccess::impl(client).engine->peakConnections();
}

}  // namespace detail

namespace {

// Reports an error that ends a call before it starts, never inside the submitting call.
template <class T>
void failLater(detail::Engine* engine, Error e, std::function<void(Result<T>)> done) {
  auto task = [done = std::move(done), e = std::move(e)]() mutable {
    if (done) done(std::move(e));
  };
  if (engine != nullptr) return engine->post(std::move(task));
  detail::runDetached(std::move(task));
}

}  // namespace

// Nothing is thrown across the interface: running out of memory anywhere in a call is its error.
Result<std::string> Client::Assert(std::stop_token ctx, Assertion assertion) const {
  return detail::returningOutOfMemory([&]() -> Result<std::string> {
    const auto start = Clock::now();
    auto held = detail::ClientAccess::hold(*this);
    if (!held) return held.error();
    const Impl& impl = **held;
    auto body = signedBody(*impl.settings->signer, std::move(assertion));
    if (!body) return body.error();
    return impl.runSync<std::string>(std::move(ctx), start, "POST", impl.settings->assertURL,
                                     "/v1/assert", std::move(*body), readCreateResponse);
  });
}

namespace {

// GET /v1/skeptic for `params`, its reply read by `decode`.
template <class T>
Result<T> askSkeptic(const Client& client, std::stop_token ctx, const SkepticQueryParams& params,
                     Decoder<T> decode) {
  return detail::returningOutOfMemory([&]() -> Result<T> {
    const auto start = Clock::now();
    auto held = detail::ClientAccess::hold(client);
    if (!held) return held.error();
    std::string path = "/v1/skeptic?";
    path += detail::encodeQuery({{"subject", params.Subject}, {"predicate", params.Predicate}});
    return (*held)->runSync<T>(std::move(ctx), start, "GET", (*held)->settings->baseURL + path,
                               path, std::nullopt, decode);
  });
}

}  // namespace

Result<SkepticResult> Client::Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const {
  return askSkeptic<SkepticResult>(*this, std::move(ctx), params, readSkepticResult);
}

Result<std::string> Client::SkepticText(std::stop_token ctx,
                                        const SkepticQueryParams& params) const {
  return askSkeptic<std::string>(*this, std::move(ctx), params, readSkepticText);
}

void Client::AssertAsync(std::stop_token ctx, Assertion assertion,
                         std::function<void(Result<std::string>)> done) const {
  const auto start = Clock::now();
  const std::shared_ptr<Impl>& impl = detail::ClientAccess::shared(*this);
  auto held = detail::ClientAccess::hold(*this);
  if (!held) return failLater(detail::ClientAccess::reporter(*this), held.error(), std::move(done));
  if (impl->urlProblem) return failLater(impl->engine.get(), *impl->urlProblem, std::move(done));
  // Signing runs on a worker, paced against the calls that end; the task holds what the call
  // needs, not the client itself, so that dropping the last handle still cancels it.
  std::stop_token token = ctx;
  impl->engine->postPaced(std::move(token), [engine = impl->engine, settings = impl->settings,
                                             ctx = std::move(ctx), assertion = std::move(assertion),
                                             done = std::move(done), start]() mutable {
    std::shared_ptr<AsyncCall<std::string>> call;
    std::optional<Error> failed;
    try {
      if (ctx.stop_requested()) {
        failed = Error::Wrap("norve: request failed: ",
                             Error::Plain("context canceled", ErrorCode::Cancelled));
      } else if (engine->closing()) {
        // The last handle went while this call waited to be signed: it ends unsigned.
        failed = Error::Wrap("norve: request failed: ",
                             Error::Plain("client closed", ErrorCode::Cancelled));
      } else if (auto body = signedBody(*settings->signer, std::move(assertion)); !body) {
        failed = body.error();
      } else {
        call =
            std::make_shared<AsyncCall<std::string>>(settings, readCreateResponse, std::move(done));
        call->pacer = engine;  // its end reports the pacing's `pacedDone`
        call->method = "POST";
        call->url = settings->assertURL;
        call->path = "/v1/assert";
        call->hasBody = true;
        call->headers = &settings->bodyHeaders;
        call->body = std::move(*body);
        call->deadline = deadlineFrom(start, settings->options.Timeout);
        call->token = std::move(ctx);
        engine->submit(call);
        return;
      }
    } catch (const std::bad_alloc&) {
      failed = detail::outOfMemoryError();
    }
    // The call holds `done` once it is made: it ends the call once (and reports the pacing).
    if (call) return call->abort(std::move(*failed));
    engine->pacedDone();
    done(std::move(*failed));
  });
}

std::future<Result<std::string>> Client::AssertAsync(std::stop_token ctx,
                                                     Assertion assertion) const {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  AssertAsync(std::move(ctx), std::move(assertion),
              [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  return future;
}

std::future<Result<std::string>> Client::AssertAsync(Assertion assertion) const {
  return AssertAsync({}, std::move(assertion));
}

void Client::SkepticAsync(std::stop_token ctx, SkepticQueryParams params,
                          std::function<void(Result<SkepticResult>)> done) const {
  const auto start = Clock::now();
  const std::shared_ptr<Impl>& impl = detail::ClientAccess::shared(*this);
  auto held = detail::ClientAccess::hold(*this);
  if (!held) return failLater(detail::ClientAccess::reporter(*this), held.error(), std::move(done));
  if (impl->urlProblem) return failLater(impl->engine.get(), *impl->urlProblem, std::move(done));
  std::string path = "/v1/skeptic?";
  path += detail::encodeQuery({{"subject", params.Subject}, {"predicate", params.Predicate}});
  auto call = std::make_shared<AsyncCall<SkepticResult>>(impl->settings, readSkepticResult,
                                                         std::move(done));
  impl->describe(*call, std::move(ctx), start, "GET", impl->settings->baseURL + path, path,
                 std::nullopt);
  impl->engine->submit(std::move(call));
}

std::future<Result<SkepticResult>> Client::SkepticAsync(std::stop_token ctx,
                                                        SkepticQueryParams params) const {
  auto promise = std::make_shared<std::promise<Result<SkepticResult>>>();
  auto future = promise->get_future();
  SkepticAsync(std::move(ctx), std::move(params),
               [promise](Result<SkepticResult> r) { promise->set_value(std::move(r)); });
  return future;
}

std::future<Result<SkepticResult>> Client::SkepticAsync(SkepticQueryParams params) const {
  return SkepticAsync({}, std::move(params));
}

std::vector<Result<std::string>> Client::AssertAll(std::stop_token ctx,
                                                   std::vector<Assertion> assertions) const {
  auto held = detail::ClientAccess::hold(*this);
  if (!held) return std::vector<Result<std::string>>(assertions.size(), held.error());
  if ((*held)->engine->onWorker()) {
    // Called from a completion: waiting here for the engine's workers could wait for this very
    // thread. One after another on this thread, each as a synchronous call, needs none of them.
    std::vector<Result<std::string>> out;
    out.reserve(assertions.size());
    for (Assertion& a : assertions) out.push_back(Assert(ctx, std::move(a)));
    return out;
  }
  struct Batch {
    std::mutex mu;
    std::condition_variable allDone;
    std::size_t left = 0;
    std::vector<std::optional<Result<std::string>>> results;
  };
  auto batch = std::make_shared<Batch>();
  batch->left = assertions.size();
  batch->results.resize(assertions.size());
  for (std::size_t i = 0; i < assertions.size(); ++i) {
    AssertAsync(ctx, std::move(assertions[i]), [batch, i](Result<std::string> r) {
      std::lock_guard lock(batch->mu);
      batch->results[i].emplace(std::move(r));
      if (--batch->left == 0) batch->allDone.notify_all();
    });
  }
  std::unique_lock lock(batch->mu);
  batch->allDone.wait(lock, [&] { return batch->left == 0; });
  std::vector<Result<std::string>> out;
  out.reserve(batch->results.size());
  for (auto& r : batch->results) out.push_back(std::move(*r));
  return out;
}

std::vector<Result<std::string>> Client::AssertAll(std::vector<Assertion> assertions) const {
  return AssertAll({}, std::move(assertions));
}

Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer, ClientOptions options) {
  return Client(
      std::make_shared<Client::Impl>(std::move(baseURL), std::move(signer), std::move(options)));
}

Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer) {
  return NewClient(std::move(baseURL), std::move(signer), ClientOptions{});
}

}  // namespace norve
