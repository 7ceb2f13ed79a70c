// Errors returned by every norve operation.
//
// Nothing is thrown across the SDK's interface: operations return a `norve::Result<T>` whose error
// side is a `norve::Error`. An `Error` is one of three kinds:
//
//   - a `ValidationError` (a rule of `Assertion::Validate` was broken),
//   - an `APIError` (the server answered with status 400 or above),
//   - a wrapped error: a lower step failed, and its error is kept as the cause.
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

  /// A lowest-level error with the given text.
  static Error Plain(std::string text);
  /// `prefix` followed by the cause's text, e.g. Wrap("norve: request failed: ", cause).
  static Error Wrap(std::string prefix, Error cause);

  /// The kind of error, which says which of `validation()`, `api()` and `cause()` is set.
  Kind kind() const { return kind_; }
  /// The full text, exactly as the SDK's formats give it.
  const std::string& text() const { return text_; }

  /// The details when `kind()` is `Validation`, otherwise null.
  const ValidationError* validation() const;
  /// The details when `kind()` is `API`, otherwise null.
  const APIError* api() const;
  /// The lower error of a wrapped error, otherwise null.
  const Error* cause() const { return cause_.get(); }

 private:
  Error(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  // Typed details and the cause are shared, so that copying an error never copies a chain.
  std::shared_ptr<const ValidationError> validation_;
  std::shared_ptr<const APIError> api_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace norve
NORVE_API_END
