// Errors returned by every norve operation.
//
// Nothing is thrown across the SDK's interface: operations return a `norve::Result<T>` whose error
// side is a `norve::Error`. An `Error` is one of three kinds:
//
//   - a `ValidationError` (a rule of `Assertion::Validate` was broken),
//   - an `APIError` (the server answered with status 400 or above),
//   - a wrapped error: a lower step failed, and its error is kept as the cause.
//
// Every error also carries an `ErrorCode`, one of a few classes that callers branch on (retry a
// passing failure, give up on a lasting one); the text stays for people. Running out of memory
// inside a call is that call's error (`Internal`, "out of memory"), never an exception.
//
// Example:
//
//   auto hash = client.Assert(assertion);
//   if (!hash) {
//     const norve::Error& err = hash.error();
//     if (const auto* api = err.api(); api && api->StatusCode == 409) {
//       // already stored
//     } else if (const auto* v = err.validation()) {
//       std::fprintf(stderr, "fix field %s: %s\n", v->Field.c_str(), v->Message.c_str());
//     } else if (err.code() == norve::ErrorCode::Unavailable ||
//                err.code() == norve::ErrorCode::DeadlineExceeded) {
//       // a passing failure: try again later
//     } else {
//       std::fprintf(stderr, "%s\n", err.text().c_str());
//     }
//   }
#pragma once

#include <memory>
#include <string>

#include "norve/export.hpp"

NORVE_API_BEGIN
namespace norve {

/// What class of failure an `Error` is, for callers to branch on. Every error the SDK returns
/// has exactly one; the text says the rest, for people.
///
///   auto r = client.Skeptic({"Semaglutide", "muscle_effect"});
///   if (!r) {
///     switch (r.error().code()) {
///       case norve::ErrorCode::Unavailable:        // no connection, or it broke: try again
///       case norve::ErrorCode::DeadlineExceeded:   // later, or with a longer Timeout
///         return retryLater();
///       case norve::ErrorCode::Api:                // the server said no: r.error().api()
///         return report(r.error().api()->Code);
///       default:                                   // nothing another try would change
///         return fail(r.error().text());
///     }
///   }
enum class ErrorCode {
  /// A rule of `Assertion::Validate` was broken (kind `Validation`); nothing was sent.
  Validation,
  /// The server answered with status 400 or above (kind `API`, details in `Error::api()`).
  Api,
  /// The call's stop token fired ("... context canceled").
  Cancelled,
  /// The call's `ClientOptions::Timeout` ran out.
  DeadlineExceeded,
  /// No connection could be made (a TLS handshake that failed too: "... TLS: certificate has
  /// expired"), or it was reset or closed before the reply was whole. For `Assert` the outcome
  /// may be unknown: the assertion may have been stored.
  Unavailable,
  /// The reply could not be read as the call's result: not HTTP, not JSON, a value of the wrong
  /// kind, a member named twice, a successful assert reply that names no stored assertion, a
  /// redirect from https to http.
  InvalidReply,
  /// The reply is larger than `ClientOptions::MaxReplyBytes`, or decodes to more records than
  /// its size allows (16 bytes per byte of text).
  ReplyTooLarge,
  /// The caller's input cannot be used: bad options (a bad header, a CA or certificate file
  /// that cannot be read or used), an empty client, no signer, a bad key, seed or URL, a NaN or
  /// infinite number in the assertion.
  InvalidArgument,
  /// Anything else: the system or a library failed, or memory ran out ("out of memory").
  Internal,
};

/// The code's name as written above, e.g. "DeadlineExceeded".
const char* ToString(ErrorCode code);

/// A rule of `Assertion::Validate` that the assertion breaks.
struct ValidationError {
  std::string Field;    ///< the JSON member at fault, e.g. "confidence"
  std::string Message;  ///< what is wrong with it

  /// "norve validation error: <Field> - <Message>"
  std::string Error() const;
};

/// A reply with HTTP status 400 or above.
struct APIError {
  int StatusCode = 0;   ///< the reply's HTTP status
  std::string Code;     ///< the server's error code, or "UNKNOWN"
  std::string Message;  ///< the server's error text, or the whole reply body
  /// The stored assertion that the refusal names (the "hash" member of a 409 "DUPLICATE"), or
  /// empty: so a retried or resumed assert still learns where its claim is stored.
  std::string Hash;

  /// "norve API error [<StatusCode>]: <Code> - <Message>"
  std::string Error() const;
};

/// The error side of every `norve::Result`: a small value type, cheap to copy.
class Error {
 public:
  /// What kind of error it is, and so which details it holds.
  enum class Kind {
    Validation,  ///< `validation()` holds the details
    API,         ///< `api()` holds the details
    Wrapped,     ///< a prefix over a lower error, reachable through `cause()`
    Plain,       ///< a lowest-level failure (a library's or the system's own text)
  };

  /// An error of kind `Validation` or `API` with the given details and their text.
  ///@{
  Error(ValidationError e);  // NOLINT(google-explicit-constructor): an error converts freely
  Error(APIError e);         // NOLINT(google-explicit-constructor)
  ///@}

  /// A lowest-level error with the given text and code.
  static Error Plain(std::string text, ErrorCode code = ErrorCode::Internal);
  /// `prefix` followed by the cause's text, e.g. Wrap("norve: request failed: ", cause); the code
  /// is the cause's.
  static Error Wrap(std::string prefix, Error cause);
  /// The same with a code of its own.
  static Error Wrap(std::string prefix, Error cause, ErrorCode code);

  /// The kind of error, which says which of `validation()`, `api()` and `cause()` is set.
  Kind kind() const { return kind_; }
  /// The class of failure: `Validation` and `Api` for those kinds, otherwise what the lowest
  /// step that failed said.
  ErrorCode code() const { return code_; }
  /// The full text, exactly as the SDK's formats give it.
  const std::string& text() const { return text_; }

  /// The details when `kind()` is `Validation`, otherwise null.
  const ValidationError* validation() const;
  /// The details when `kind()` is `API`, otherwise null.
  const APIError* api() const;
  /// The lower error of a wrapped error, otherwise null.
  const Error* cause() const { return cause_.get(); }

 private:
  Error(Kind kind, std::string text, ErrorCode code);

  Kind kind_;
  ErrorCode code_;
  std::string text_;
  // Typed details and the cause are shared, so that copying an error never copies a chain.
  std::shared_ptr<const ValidationError> validation_;
  std::shared_ptr<const APIError> api_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace norve
NORVE_API_END
