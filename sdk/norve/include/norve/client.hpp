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
// are used, except for localhost and loopback addresses, which are always reached directly.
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
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "norve/assertion.hpp"
#include "norve/export.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/signer.hpp"

NORVE_API_BEGIN
namespace norve {

namespace detail {
struct ClientAccess;
}

/// Reply of POST /v1/assert.
struct CreateResponse {
  std::string Hash;    ///< "hash": the stored assertion's hash
  std::string Status;  ///< "status"

  /// Equal when every member is equal.
  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

/// Settings of a `Client`, fixed when it is made.
struct ClientOptions {
  /// The limit of each whole exchange: connecting, sending, redirects and reading the reply.
  /// Zero or negative is refused by every call of the client.
  std::chrono::milliseconds Timeout = std::chrono::seconds(30);
  /// The largest reply body read, counted after decompression, so that a server (or whatever
  /// answers in its place) cannot make the client hold unbounded memory; a longer reply fails
  /// with "norve: failed to read response: reply body is larger than N bytes ...". Zero reads
  /// replies of any size. The default is far above any analysis the local server sends.
  std::size_t MaxReplyBytes = std::size_t{256} << 20;
};

/// A handle on one assertion server, made by `NewClient`: cheap to copy and safe to share between
/// threads (the top of this header says more).
class Client {
 public:
  /// Validates a copy of `assertion`, signs its canonical message, attaches exactly that one
  /// signature entry (all three steps are `SignAssertion`, signer.hpp), posts it to "/v1/assert"
  /// and returns the stored assertion's hash. A broken rule comes back as the `ValidationError`
  /// itself and nothing is sent.
  Result<std::string> Assert(std::stop_token ctx, Assertion assertion) const;
  /// The same, with a token that never stops.
  Result<std::string> Assert(Assertion assertion) const { return Assert({}, std::move(assertion)); }

  /// Asks the server for its skeptic analysis of one subject/predicate pair.
  Result<SkepticResult> Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const;
  /// The same, with a token that never stops.
  Result<SkepticResult> Skeptic(const SkepticQueryParams& params) const {
    return Skeptic({}, params);
  }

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
/// every call fail with "norve: invalid client options: Timeout must be positive, got ...ms".
Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer, ClientOptions options);

}  // namespace norve
NORVE_API_END
