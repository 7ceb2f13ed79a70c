#include "norve/client.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "call_kinds.hpp"
#include "engine.hpp"
#include "out_of_memory.hpp"
#include "testing.hpp"
#include "url_encoding.hpp"

namespace norve {

namespace {

using detail::AsyncJob;
using detail::CallRequest;
using detail::CallStop;
using detail::ClientSettings;
using detail::Clock;
using detail::Decoder;
using detail::Engine;
using detail::runDetached;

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
void abandon(std::shared_ptr<Engine> engine) {
  static auto* abandoned = new std::vector<std::shared_ptr<Engine>>();
  try {
    abandoned->push_back(std::move(engine));
  } catch (...) {  // out of memory: leaked unreachable instead
    new (std::nothrow) std::shared_ptr<Engine>(std::move(engine));
  }
}

// A test's clock for the client it makes next (see `NewClientForTesting`); none otherwise.
std::shared_ptr<detail::EngineClock>& nextClock() {
  thread_local std::shared_ptr<detail::EngineClock> clock;
  return clock;
}

}  // namespace

struct Client::Impl {
  Impl(std::string url, std::shared_ptr<const Signer> s, ClientOptions o)
      : settings(
            std::make_shared<const ClientSettings>(std::move(url), std::move(s), std::move(o))),
        engine(Engine::make(engineSettings(settings->options), clockForTesting())),
        urlProblem(checkedURL(settings->assertURL)),
        madeAfterForks(forksSoFar()) {}
  ~Impl() {
    if (forked()) {
      abandon(engine);
    } else {
      engine->shutdown();
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static std::shared_ptr<detail::EngineClock> clockForTesting() {
    auto& c = nextClock();
    return c ? c : detail::steadyClock();
  }

  // True in the child of a fork made after this client: its engine belongs to the parent.
  bool forked() const { return forksSoFar() != madeAfterForks; }
  static Error forkedError() {
    return Error::Plain("norve: client was made in another process (fork); make a new client",
                        ErrorCode::InvalidArgument);
  }

  static detail::EngineSettings engineSettings(const ClientOptions& o) {
    detail::EngineSettings e;
    e.limit = o.Timeout;
    e.maxBody = o.MaxReplyBytes;
    e.maxConnections = o.MaxConnections;
    e.retry = o.Retry;
    // Exchanges that do not end their call are reported as they end; a call reports its last
    // one itself, after decoding, before it reports its end.
    e.onExchange = o.OnExchange;
    e.transport = detail::transportSettings(o);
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
    if (urlProblem) return *urlProblem;
    if (settings->transportProblem) return *settings->transportProblem;
    if (!settings->getHeaders.complete() || !settings->bodyHeaders.complete()) {
      return Error::Wrap("norve: request failed: ", Error::Plain("out of memory"));
    }
    return std::nullopt;
  }

  CallRequest request(const char* method, std::string url, std::string path,
                      std::optional<std::string> body) const {
    CallRequest r;
    r.method = method;
    r.url = std::move(url);
    r.path = std::move(path);
    r.hasBody = body.has_value();
    r.headers = r.hasBody ? &settings->bodyHeaders : &settings->getHeaders;
    if (body) r.body = std::move(*body);
    return r;
  }

  Clock::time_point deadlineFrom(Clock::time_point start) const {
    return detail::deadlineFrom(start, settings->options.Timeout);
  }

  // One call, run on the calling thread.
  template <class T>
  Result<T> runSync(std::stop_token ctx, Clock::time_point start, const CallRequest& request,
                    Decoder<T> decode) const {
    CallStop stop(std::move(ctx), engine->closing());
    return detail::runHere<T>(*engine, *settings, request, stop, deadlineFrom(start), decode);
  }

  // One call in flight.
  template <class T>
  void submit(std::stop_token ctx, Clock::time_point start, std::shared_ptr<AsyncJob<T>> job) {
    job->stop = std::move(ctx);
    job->deadline = deadlineFrom(start);
    engine->workers().submit(std::move(job));
  }

  const std::shared_ptr<const ClientSettings> settings;
  const std::shared_ptr<Engine> engine;
  const std::optional<Error> urlProblem;  // the base URL is the same for every call
  const unsigned madeAfterForks;
};

namespace detail {

struct ClientAccess {
  static Client::Impl& impl(const Client& c) { return *c.impl_; }

  // The client's state for one call: a shared hold on it, so that dropping the last `Client`
  // while this call runs leaves the call's state alive until it returns.
  static Result<std::shared_ptr<Client::Impl>> hold(const Client& c) {
    if (!c.impl_) return emptyClient();
    if (c.impl_->forked()) return Client::Impl::forkedError();
    if (auto e = c.impl_->unusable()) return *e;
    return c.impl_;
  }
  // The engine that reports an error ending a call before it starts, if one can.
  static Engine* reporter(const Client& c) {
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

bool HasThreadsForTesting(const Client& client) {
  return ClientAccess::impl(client).engine->hasThreads();
}

Client NewClientForTesting(std::string baseURL, std::shared_ptr<const Signer> signer,
                           ClientOptions options, std::shared_ptr<EngineClock> clock) {
  auto& next = nextClock();
  next = std::move(clock);
  Client c = NewClient(std::move(baseURL), std::move(signer), std::move(options));
  next = nullptr;
  return c;
}

}  // namespace detail

namespace {

// Reports an error that ends a call before it starts, never inside the submitting call.
template <class T>
void failLater(Engine* engine, Error e, std::function<void(Result<T>)> done) {
  auto task = [done = std::move(done), e = std::move(e)]() mutable {
    if (done) done(std::move(e));
  };
  if (engine != nullptr) return engine->workers().post(std::move(task));
  runDetached(std::move(task));
}

std::string skepticPath(const SkepticQueryParams& params) {
  std::string path = "/v1/skeptic?";
  path += detail::encodeQuery({{"subject", params.Subject}, {"predicate", params.Predicate}});
  return path;
}

}  // namespace

// Nothing is thrown across the interface: running out of memory anywhere in a call is its error.
Result<std::string> Client::Assert(std::stop_token ctx, Assertion assertion) const {
  return detail::returningOutOfMemory([&]() -> Result<std::string> {
    auto held = detail::ClientAccess::hold(*this);
    if (!held) return held.error();
    const Impl& impl = **held;
    const auto start = impl.engine->clock().now();
    auto body = detail::signedBody(*impl.settings->signer, std::move(assertion));
    if (!body) return body.error();
    return impl.runSync<std::string>(
        std::move(ctx), start,
        impl.request("POST", impl.settings->assertURL, "/v1/assert", std::move(*body)),
        detail::readCreateResponse);
  });
}

namespace {

// GET /v1/skeptic for `params`, its reply read by `decode`.
template <class T>
Result<T> askSkeptic(const Client& client, std::stop_token ctx, const SkepticQueryParams& params,
                     Decoder<T> decode) {
  return detail::returningOutOfMemory([&]() -> Result<T> {
    auto held = detail::ClientAccess::hold(client);
    if (!held) return held.error();
    const auto& impl = **held;
    const auto start = impl.engine->clock().now();
    std::string path = skepticPath(params);
    return impl.runSync<T>(std::move(ctx), start,
                           impl.request("GET", impl.settings->baseURL + path, path, std::nullopt),
                           decode);
  });
}

}  // namespace

Result<SkepticResult> Client::Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const {
  return askSkeptic<SkepticResult>(*this, std::move(ctx), params, detail::readSkepticResult);
}

Result<std::string> Client::SkepticText(std::stop_token ctx,
                                        const SkepticQueryParams& params) const {
  return askSkeptic<std::string>(*this, std::move(ctx), params, detail::readSkepticText);
}

namespace {

// Starts a call in flight: `done` goes into the job last, so that from then on the job alone
// ends the call, exactly once; before that, a failure is reported here (never inside this call).
template <class T>
void startAsync(const Client& client, std::stop_token ctx, const char* method,
                std::optional<std::string> path, std::optional<Assertion> assertion,
                Decoder<T> decode, std::function<void(Result<T>)>& done) {
  auto held = detail::ClientAccess::hold(client);
  if (!held) {
    return failLater(detail::ClientAccess::reporter(client), held.error(), std::move(done));
  }
  auto& impl = **held;
  const auto start = impl.engine->clock().now();
  CallRequest request =
      path ? impl.request(method, impl.settings->baseURL + *path, *path, std::nullopt)
           : impl.request(method, impl.settings->assertURL, "/v1/assert", std::string());
  auto job = std::make_shared<AsyncJob<T>>(impl.engine, impl.settings, decode, std::move(done));
  job->request = std::move(request);
  job->toSign = std::move(assertion);
  impl.submit(std::move(ctx), start, std::move(job));
}

template <class T>
void startAsyncOrFail(const Client& client, std::stop_token ctx, const char* method,
                      std::optional<std::string> path, std::optional<Assertion> assertion,
                      Decoder<T> decode, std::function<void(Result<T>)> done) {
  try {
    startAsync<T>(client, std::move(ctx), method, std::move(path), std::move(assertion), decode,
                  done);
  } catch (...) {  // out of memory before the job held `done`
    if (done) runDetached([done = std::move(done)] { done(detail::outOfMemoryError()); });
  }
}

}  // namespace

void Client::AssertAsync(std::stop_token ctx, Assertion assertion,
                         std::function<void(Result<std::string>)> done) const {
  startAsyncOrFail<std::string>(*this, std::move(ctx), "POST", std::nullopt, std::move(assertion),
                                detail::readCreateResponse, std::move(done));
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
  std::optional<std::string> path;
  try {
    path = skepticPath(params);
  } catch (...) {
    if (done) runDetached([done = std::move(done)] { done(detail::outOfMemoryError()); });
    return;
  }
  startAsyncOrFail<SkepticResult>(*this, std::move(ctx), "GET", std::move(path), std::nullopt,
                                  detail::readSkepticResult, std::move(done));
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
  if ((*held)->engine->onOwnThread()) {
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
