// The settings of a `Client` and what its calls report: `ClientOptions` (limits, connections,
// retries, the exchange hook), `RetryPolicy`, `ExchangeInfo`, and the reply record
// `CreateResponse`. Included by client.hpp, so programs that include that need nothing more.
//
// Example:
//
//   norve::ClientOptions options{.Timeout = std::chrono::seconds(5), .MaxConnections = 8};
//   options.Retry = {.MaxAttempts = 3};
//   options.OnExchange = [](const norve::ExchangeInfo& x) {
//     std::fprintf(stderr, "%s %d\n", x.Path.c_str(), x.Status);
//   };
//   norve::Client client = norve::NewClient("http://127.0.0.1:3000", *signer, options);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norve/errors.hpp"
#include "norve/export.hpp"

NORVE_API_BEGIN
namespace norve {

/// Reply of POST /v1/assert.
struct CreateResponse {
  std::string Hash;    ///< "hash": the stored assertion's hash
  std::string Status;  ///< "status"

  /// Equal when every member is equal.
  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

/// When a failed attempt is tried again. Only a passing failure is retried: no connection could be
/// made, or the server answered 429 or 503; for `Skeptic` (a GET) also 502, 504, a reset
/// connection or an attempt that ran out of time. An `Assert` whose request went out without a
/// reply is never sent again. The server stores one signed assertion once, so a re-sent `Assert`
/// cannot store twice; but a 429 or 503 (from a proxy, say) may follow a request whose body the
/// server did read, so a 409 to a later attempt of the same `Assert` is the call's success when
/// its body names the stored assertion's "hash", and otherwise an `APIError` 409 whose text adds
/// "(an earlier attempt of this call may have stored it)".
///
/// Waits grow exponentially from `InitialBackoff` to `MaxBackoff` with full jitter (each wait is
/// drawn uniformly between zero and its ceiling); a reply's Retry-After (seconds, however many
/// digits, or an HTTP date) replaces the wait, up to `MaxBackoff`. A wait that would pass the
/// call's deadline is not taken: the call ends with the last attempt's result. When the last
/// allowed attempt (of more than one) fails as one that would be retried, the error says so:
/// "norve: gave up after 4 attempts: " followed by the last attempt's error, which is its cause
/// and gives its code.
///
/// Example:
///
///   norve::ClientOptions options;
///   options.Retry = {.MaxAttempts = 4, .InitialBackoff = std::chrono::milliseconds(50)};
///   norve::Client client = norve::NewClient(url, signer, options);
struct RetryPolicy {
  /// Attempts at most, the first included; 1 (the default) never retries. Less than 1 is refused
  /// by every call of the client.
  int MaxAttempts = 1;
  /// The ceiling of the first wait; each further wait's ceiling doubles. Negative is refused.
  std::chrono::milliseconds InitialBackoff{100};
  /// The longest wait, also the most of a Retry-After honoured. Negative is refused.
  std::chrono::milliseconds MaxBackoff{5000};
};

/// One HTTP exchange as `ClientOptions::OnExchange` sees it: one per attempt, and one per
/// redirect followed. A call stopped or timed out while its request was on the wire reports that
/// exchange with `Status` 0 and the call's code.
///
/// Example:
///
///   options.OnExchange = [](const norve::ExchangeInfo& x) {
///     std::fprintf(stderr, "%s %s -> %d (attempt %d, %lld us)%s\n", x.Method.c_str(),
///                  x.Path.c_str(), x.Status, x.Attempt,
///                  static_cast<long long>(x.Duration.count()),
///                  x.Code ? norve::ToString(*x.Code) : "");
///   };
struct ExchangeInfo {
  std::string Method;                     ///< "GET" or "POST"
  std::string Path;                       ///< the path and query sent, e.g. "/v1/assert"
  int Status = 0;                         ///< the reply's HTTP status, 0 when no reply came
  int Attempt = 1;                        ///< which attempt of the call, from 1
  std::chrono::microseconds Duration{0};  ///< from sending to the end of the reply (or failure)
  std::optional<ErrorCode> Code;          ///< the failure's class; empty on success
  /// The call this exchange belongs to: the same for every attempt and redirect of one call,
  /// distinct across the calls of one client.
  std::uint64_t CallId = 0;
  int HttpVersion = 0;  ///< the reply's HTTP version: 11 or 20 (10 for HTTP/1.0), 0 when none came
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
  /// Connections to the server at most, shared by every call of the client; calls beyond it wait
  /// for a free one (within their `Timeout`). Zero is refused by every call of the client.
  ///
  ///   auto client = norve::NewClient(url, signer, norve::ClientOptions{.MaxConnections = 8});
  std::size_t MaxConnections = 64;
  /// Retries of passing failures; none by default.
  RetryPolicy Retry{};
  /// Called once for every HTTP exchange (each attempt and each redirect followed), in order,
  /// as each one ends, so that retries can be logged as they happen: on the thread that runs the
  /// call's transfers (the caller's own for `Assert` and `Skeptic`). The exchange that ends the
  /// call is reported just before its result, once the reply is decoded, also when a stop or the
  /// deadline cut the decoding short (with that code). It must not block, and must not hold the
  /// client (that would keep the client alive). Anything it throws is dropped.
  std::function<void(const ExchangeInfo&)> OnExchange{};

  /// The trust anchors for https: a PEM file of CA certificates, and a folder of them named by
  /// their hashes (as `openssl rehash` makes it). Either one given replaces the system's store;
  /// both empty (the default) trust the system's store. Certificates and host names are always
  /// verified, and TLS 1.2 is the oldest version taken. A failed handshake is `Unavailable` and
  /// says why: "norve: request failed: TLS: certificate has expired", "... TLS: host name does
  /// not match the certificate", "... TLS: certificate is not trusted".
  ///
  ///   norve::ClientOptions options;
  ///   options.CaFile = "/etc/norve/ca.pem";        // the CA that signed the server's certificate
  ///   auto secured = norve::NewClient("https://assertions.example:8443", signer, options);
  std::string CaFile{};
  /// See `CaFile`.
  std::string CaPath{};
  /// A client certificate (PEM) for servers that ask for one (mutual TLS), and its key (PEM; empty:
  /// the key is in `ClientCertFile` too). A file that cannot be read, or a key without a
  /// certificate, makes every call fail with `InvalidArgument` naming it.
  ///
  ///   options.ClientCertFile = "/etc/norve/agent.crt";
  ///   options.ClientKeyFile = "/etc/norve/agent.key";
  std::string ClientCertFile{};
  /// See `ClientCertFile`.
  std::string ClientKeyFile{};
  /// Headers added to every request, in this order, e.g. a token for the server or a gateway in
  /// front of it. A name that is not a token, a value holding CR, LF, NUL or another control
  /// character (a tab is fine), or a name the SDK or its transport owns ("Host",
  /// "Content-Length", "Content-Type", "Transfer-Encoding", "Connection", "X-Agent-Id",
  /// "User-Agent", "Expect", "Upgrade", "TE", "Keep-Alive", "Proxy-Connection", in any letter
  /// case) makes every call fail with `InvalidArgument` naming the header, and nothing is sent.
  /// Values never appear in an error's text, in `ExchangeInfo` or in any log, and the headers
  /// are for the server alone: a redirect to another origin (scheme, host, port) and a proxy's
  /// CONNECT go without them.
  ///
  ///   options.Headers = {{"Authorization", "Bearer " + token}, {"X-Tenant", "lab-7"}};
  std::vector<std::pair<std::string, std::string>> Headers{};
  /// A product put before the SDK's own in User-Agent, e.g. "myagent/1.2" makes
  /// "myagent/1.2 norve-cpp/<version> libcurl/<version>". Empty: the SDK's own alone.
  std::string UserAgentProduct{};
};

}  // namespace norve
NORVE_API_END
