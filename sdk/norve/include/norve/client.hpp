// The client handle for an assertion server.
//
// A `Client` is cheap to copy (copies share one connection pool) and safe to use from many threads
// at once. Every exchange is limited to 30 seconds and can be cancelled through a
// `std::stop_token`; the default token never cancels.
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
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "norve/assertion.hpp"
#include "norve/query.hpp"
#include "norve/result.hpp"
#include "norve/signer.hpp"

namespace norve {

namespace detail {
struct ClientAccess;
}

/// Reply of POST /v1/assert.
struct CreateResponse {
  std::string Hash;    ///< "hash": the stored assertion's hash
  std::string Status;  ///< "status"

  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

class Client {
 public:
  /// Validates a copy of `assertion`, signs its canonical message, attaches exactly that one
  /// signature entry, posts it to "/v1/assert" and returns the stored assertion's hash.
  /// A broken rule comes back as the `ValidationError` itself and nothing is sent.
  Result<std::string> Assert(std::stop_token ctx, Assertion assertion) const;
  Result<std::string> Assert(Assertion assertion) const { return Assert({}, std::move(assertion)); }

  /// Asks the server for its skeptic analysis of one subject/predicate pair.
  Result<SkepticResult> Skeptic(std::stop_token ctx, const SkepticQueryParams& params) const;
  Result<SkepticResult> Skeptic(const SkepticQueryParams& params) const {
    return Skeptic({}, params);
  }

  struct Impl;

 private:
  friend struct detail::ClientAccess;
  friend Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer);
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// A client for the server at `baseURL` (scheme, host and port, used verbatim: no trailing slash
/// handling), identified by `signer`, which the client shares. No network activity; cannot fail.
/// A null signer makes every operation fail with "norve: client has no signer".
Client NewClient(std::string baseURL, std::shared_ptr<const Signer> signer);

}  // namespace norve
