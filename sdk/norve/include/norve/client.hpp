// The client handle for an assertion server.
//
// A `Client` is cheap to copy (copies share one connection pool) and safe to use from many threads
// at once. Every exchange is limited to 30 seconds (or the `ClientOptions::Timeout` given to
// `NewClient`) and can be cancelled through a `std::stop_token`; the default token never cancels.
// A call keeps what it uses alive until it returns, so the last copy of a `Client` may be dropped
// while other threads' calls are still running. A moved-from `Client` fails every call with
// "norve: client is empty".
//
// A redirect is followed only when it keeps the method and the body: 301, 302, 303, 307 or 308 for
// `Skeptic`'s GET, only 307 or 308 for `Assert`'s POST; never from https to http, and at most 10.
// Any other 3xx reply is the final reply (so `Assert` fails to decode it unless it really is a
// `CreateResponse`). Proxies from the environment (http_proxy, https_proxy, all_proxy, no_proxy)
// are used (https through the proxy's CONNECT), except for localhost and loopback addresses,
// which are reached directly unless no_proxy (or NO_PROXY) is set and empty: then every host,
// this machine included, goes through the proxy.
//
// Over https the client speaks HTTP/2 when the server offers it in the TLS handshake (ALPN), and
// HTTP/1.1 otherwise (always over plain http); every rule below holds for both, and
// `ExchangeInfo::HttpVersion` tells which one an exchange used. The trust anchors, a client
// certificate, headers of the caller's own (a token, say) and the User-Agent's product are
// `ClientOptions` (options.hpp):
//
//   norve::ClientOptions options;
//   options.CaFile = "/etc/norve/ca.pem";
//   options.Headers = {{"Authorization", "Bearer " + token}};
//   options.UserAgentProduct = "myagent/1.2";
//   auto secured = norve::NewClient("https://assertions.example:8443", *signer, options);
//
// Replies are read by these rules, each failure with its `ErrorCode` (errors.hpp):
//
//   - Status 400 or above is an `APIError` (`Api`): the server's "code" and "error" when the body
//     is a JSON error body with a non-empty "error", else "UNKNOWN" and the body itself. At most
//     the first 64 KiB of a body (or of its "error") is kept, followed by " ... (N more bytes
//     cut)".
//   - A successful reply is read by the JSON reading rules of json.hpp: one JSON value, members
//     matched by name, none named twice, numbers read as the nearest value to all their digits.
//     A reply that does not fit fails with "norve: failed to decode response: ..."
//     (`InvalidReply`), and so does a successful `Assert` reply that names no stored assertion (no
//     "hash", or an empty one): "norve: failed to decode response: reply names no stored
//     assertion". Any other hash is handed over unchanged.
//   - A reply is read up to `ClientOptions::MaxReplyBytes`, and what it decodes to is bounded in
//     proportion to its size (16 bytes of records per byte): past either, `ReplyTooLarge`.
//
// Example:
//
//   auto signer = norve::GenerateSigner();
//   if (!signer) return fail(signer.error().text());
//   norve::Client client = norve::NewClient("http://127.0.0.1:3000", *signer);
//
//   auto hash = client.Assert(norve::NewAssertion("Semaglutide", "muscle_effect")
//                                 .WithText("no_effect")
//                                 .WithSourceHash(std::string(64, '3'))
//                                 .Build());
//   auto analysis = client.Skeptic({"Semaglutide", "muscle_effect"});
//
//   std::stop_source stop;             // from another thread: stop.request_stop();
//   auto r = client.Skeptic(stop.get_token(), {"Semaglutide", "muscle_effect"});
//
//   // A limit of one's own for the whole of each exchange:
//   norve::Client quick = norve::NewClient("http://127.0.0.1:3000", *signer,
//                                          norve::ClientOptions{.Timeout =
//                                          std::chrono::seconds(2)});
//
// How calls run: a client keeps at most `ClientOptions::MaxConnections` connections, each on a
// lane of its own (one libcurl transfer with one connection), reused call after call. A
// synchronous call (`Assert`, `Skeptic`) runs on the calling thread: it takes a free lane (or
// waits for one within its `Timeout`), makes its exchanges and decodes the reply, so that calls
// from several threads run side by side. A call in flight waits for one of the client's worker
// threads (one per connection, started as calls in flight need them), which runs the whole
// call: signing, exchanges, decoding and `done`; a burst of them is thus signed as fast as calls
// end. A client used only synchronously starts no thread. The threads end when the last handle
// is dropped.
//
//   std::vector<std::future<norve::Result<std::string>>> pending;
//   for (const norve::Assertion& a : batch) pending.push_back(client.AssertAsync(a));
//   for (auto& f : pending) if (auto hash = f.get(); !hash) report(hash.error());
//
//   client.SkepticAsync(stop.get_token(), {"Semaglutide", "muscle_effect"},
//                       [](norve::Result<norve::SkepticResult> r) { /* on a worker thread */ });
//
// Promises of every asynchronous call:
//   - `done` (or the future) is completed exactly once: with the result; with `Cancelled` as soon
//     as the stop token fires; or with `Cancelled` when the last `Client` handle is dropped while
//     the call is in flight ("norve: request failed: client closed").
//   - `done` runs on one of the client's worker threads, never inside the call that submitted it.
//     It should not block (it holds up the calls behind it); it may call the client again, even
//     a blocking call (`Assert`, `AssertAll`, which then runs its assertions one after another on
//     that thread), and it may drop or hold the last handle. Anything `done` throws is dropped.
//     A call still waiting to be signed when the last handle goes ends `Cancelled` unsigned.
//   - `ClientOptions::Timeout` limits the whole call: waiting to be signed, signing, waiting for
//     a connection, attempts, back-off waits and decoding. A stop or the deadline ends the call at
//     once even while its reply is being decoded, and a stop even while it waits to be signed.
//   - `MaxReplyBytes` and every reply rule hold exactly as for the synchronous calls.
//
// After `fork()`, a client made before it belongs to the parent: in the child every call of it
// fails at once with `InvalidArgument` "norve: client was made in another process (fork); make a
// new client", without touching the parent's connections, and dropping it returns at once. Make
// a new client in the child; the parent's client is unaffected.
//
//   if (::fork() == 0) {
//     auto mine = norve::NewClient(url, *signer);  // not `client`
//     ...
//   }
//
// Reply rules the transport keeps for every call: a kept-alive connection that has bytes waiting
// or was closed by the server is closed, never read from, so no reply can land on the wrong call;
// a request with a body is never sent twice by the transport itself, and one that went out
// without any reply fails with `ErrorCode::Unavailable` and a text saying the assertion may have
// been stored; a reply head over 100 KiB fails as "reply header larger than 102400 bytes", and
// two different Content-Length values, both Content-Length and Transfer-Encoding, or an unasked
// 101 fail at once as "malformed reply framing: ...". Every request carries
// "User-Agent: norve-cpp/<version> libcurl/<version>", after `ClientOptions::UserAgentProduct`
// when one is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "norve/assertion.hpp"
#include "norve/export.hpp"
#include "norve/options.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/signer.hpp"

NORVE_API_BEGIN
namespace norve {

namespace detail {
struct ClientAccess;
}

/// A handle on one assertion server: cheap to copy (copies share one engine and its
/// connections), safe to use from many threads at once.
class Client {
 public:
  /// Validates a copy of `assertion`, signs its canonical message, attaches exactly that one
  /// signature entry (all three steps are `SignAssertion`, signer.hpp), posts it to "/v1/assert"
  /// and returns the stored assertion's hash. A broken rule comes back as the `ValidationError`
  /// itself and nothing is sent.
  Result<std::string> Assert(std::stop_token ctx, Assertion assertion) const;
  /// The same without a stop token.
  Result<std::string> Assert(Assertion assertion) const { return Assert({}, std::move(assertion)); }

  /// Asks the server for its skeptic analysis of one subject/predicate pair.
  Result<SkepticResult> Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const;
  /// The same without a stop token.
  Result<SkepticResult> Skeptic(const SkepticQueryParams& params) const {
    return Skeptic({}, params);
  }

  /// `Skeptic`, but the success is the reply's own text, exactly as the server sent it, once it
  /// has been read as a `SkepticResult` (so it is one, by the same rules and with the same
  /// errors): for programs that pass the analysis on unchanged, members this SDK does not know and
  /// the server's number texts included.
  ///
  ///   auto text = client.SkepticText({"Semaglutide", "muscle_effect"});
  ///   if (text) std::fwrite(text->data(), 1, text->size(), stdout);
  Result<std::string> SkepticText(std::stop_token ctx, const SkepticQueryParams& params) const;
  /// The same without a stop token.
  Result<std::string> SkepticText(const SkepticQueryParams& params) const {
    return SkepticText({}, params);
  }

  /// `Assert` in flight: returns at once; the future holds the hash or the error. Validation and
  /// signing happen on a worker thread, so a broken rule also arrives through the future.
  ///
  ///   std::stop_source stop;
  ///   auto pending = client.AssertAsync(stop.get_token(), assertion);
  ///   ...                                    // stop.request_stop() ends it with Cancelled
  ///   norve::Result<std::string> hash = pending.get();
  std::future<Result<std::string>> AssertAsync(std::stop_token ctx, Assertion assertion) const;
  /// The same without a stop token.
  ///
  ///   auto hash = client.AssertAsync(assertion).get();
  std::future<Result<std::string>> AssertAsync(Assertion assertion) const;
  /// `Assert` in flight, reporting to `done` exactly once, on a worker thread of the client.
  ///
  ///   client.AssertAsync({}, assertion, [](norve::Result<std::string> hash) {
  ///     if (!hash) std::fprintf(stderr, "%s\n", hash.error().text().c_str());
  ///   });
  void AssertAsync(std::stop_token ctx, Assertion assertion,
                   std::function<void(Result<std::string>)> done) const;

  /// `Skeptic` in flight: returns at once; the future holds the analysis or the error.
  ///
  ///   auto pending = client.SkepticAsync(stop.get_token(), {"Semaglutide", "muscle_effect"});
  ///   auto analysis = pending.get();
  std::future<Result<SkepticResult>> SkepticAsync(std::stop_token ctx,
                                                  SkepticQueryParams params) const;
  /// The same without a stop token.
  ///
  ///   auto analysis = client.SkepticAsync({"Semaglutide", "muscle_effect"}).get();
  std::future<Result<SkepticResult>> SkepticAsync(SkepticQueryParams params) const;
  /// `Skeptic` in flight, reporting to `done` exactly once, on a worker thread of the client.
  ///
  ///   client.SkepticAsync({}, {"Semaglutide", "muscle_effect"},
  ///                       [](norve::Result<norve::SkepticResult> r) { ... });
  void SkepticAsync(std::stop_token ctx, SkepticQueryParams params,
                    std::function<void(Result<SkepticResult>)> done) const;

  /// Every assertion in flight at once (up to `MaxConnections` on the wire), waiting for all:
  /// the results come in input order, and a broken or failed assertion fails in its place only.
  /// A stop ends the calls still in flight with `Cancelled`.
  ///
  ///   std::vector<norve::Result<std::string>> hashes = client.AssertAll(std::move(batch));
  ///   for (std::size_t i = 0; i < hashes.size(); ++i)
  ///     if (!hashes[i]) std::fprintf(stderr, "line %zu: %s\n", i + 1,
  ///                                  hashes[i].error().text().c_str());
  std::vector<Result<std::string>> AssertAll(std::stop_token ctx,
                                             std::vector<Assertion> assertions) const;
  /// The same without a stop token.
  ///
  ///   auto hashes = client.AssertAll(std::move(batch));
  std::vector<Result<std::string>> AssertAll(std::vector<Assertion> assertions) const;

 private:
  struct Impl;
  friend struct detail::ClientAccess;
  friend Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer,
                          ClientOptions options);
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// A client for the server at `baseURL` (scheme, host and port, used verbatim: no trailing slash
/// handling), identified by `signer`, which the client shares. No network activity; cannot fail.
/// A null signer makes every operation fail with "norve: client has no signer".
Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer);

/// The same with settings of one's own. Nothing is checked here: a `Timeout` of zero or less makes
/// every call fail with "norve: invalid client options: Timeout must be positive, got ...ms", and
/// likewise a `MaxConnections` of zero, a `Retry.MaxAttempts` below 1 or a negative back-off.
Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer, ClientOptions options);

}  // namespace norve
NORVE_API_END
