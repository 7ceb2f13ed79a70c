/*
 * Turns failures into a single error value that carries a kind, a code and ready-made text.
 * Structured validation and API errors are rendered to text first and then kept whole behind
 * shared pointers to const. Wrapping puts a prefix before the cause's text and keeps the cause as
 * well, so the full message can be read without walking the chain. Reading a result the wrong way
 * ends the process.
 */
#include "norve/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "norve/result.hpp"

namespace norve {

std::string ValidationError::Error() const {
  std::string text("norve validation error: ");
  text.append(Field).append(" - ").append(Message);
  return text;
}

std::string APIError::Error() const {
  // Room enough: 17 characters before a 32-bit status, at most 11 for it, 3 after and the NUL make
  // 32.
  char head[48];
  std::snprintf(head, sizeof head, "norve API error [%d]: ", StatusCode);
  std::string text(head);
  text.append(Code).append(" - ").append(Message);
  return text;
}

const char* ToString(ErrorCode code) {
  switch (code) {
    case ErrorCode::Validation:
      return "Validation";
    case ErrorCode::Api:
      return "Api";
    case ErrorCode::Cancelled:
      return "Cancelled";
    case ErrorCode::DeadlineExceeded:
      return "DeadlineExceeded";
    case ErrorCode::Unavailable:
      return "Unavailable";
    case ErrorCode::InvalidReply:
      return "InvalidReply";
    case ErrorCode::ReplyTooLarge:
      return "ReplyTooLarge";
    case ErrorCode::InvalidArgument:
      return "InvalidArgument";
    case ErrorCode::Internal:
      return "Internal";
  }
  // Reached only by a value outside the cases above, such as a cast integer.
  return "Internal";
}

Error::Error(Kind kind, std::string text, ErrorCode code)
    : kind_(kind), code_(code), text_(std::move(text)) {}

// The delegated constructor runs before the body, so the text is built from `e` while its strings
// are still intact; only then is `e` moved.
Error::Error(ValidationError e) : Error(Kind::Validation, e.Error(), ErrorCode::Validation) {
  validation_ = std::make_shared<const ValidationError>(std::move(e));
}

Error::Error(APIError e) : Error(Kind::API, e.Error(), ErrorCode::Api) {
  api_ = std::make_shared<const APIError>(std::move(e));
}

Error Error::Plain(std::string text, ErrorCode code) {
  return Error(Kind::Plain, std::move(text), code);
}

Error Error::Wrap(std::string prefix, Error cause) {
  // Read before the call below, whose arguments may be evaluated in either order and move `cause`
  // away.
  const ErrorCode code = cause.code();
  return Wrap(std::move(prefix), std::move(cause), code);
}

Error Error::Wrap(std::string prefix, Error cause, ErrorCode code) {
  // The prefix brings its own separator: "sign: " around "bad key" gives "sign: bad key". The text
  // is joined before `cause` is moved from.
  Error e(Kind::Wrapped, std::move(prefix) + cause.text(), code);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Null unless this very error was built from a ValidationError; a wrapper leaves it null and holds
// the details in its cause.
const ValidationError* Error::validation() const {
  return validation_.get();
}
const APIError* Error::api() const {
  return api_.get();
}

namespace detail {

void ResultMisuse(const char* what, const Error* error) noexcept {
  // One line, written unbuffered, so it survives the abort; the error's text says why the value
  // is missing.
  if (error != nullptr) {
    std::string text = error->text();
    for (char& c : text) {
      // A line break would split the report, and a NUL would cut it short at `%s`.
      if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    }
    std::fprintf(stderr, "norve::Result: %s of an error result: %s\n", what, text.c_str());
  } else {
    std::fprintf(stderr, "norve::Result: %s of a value result\n", what);
  }
  std::abort();
}

}  // namespace detail

}  // namespace norve
