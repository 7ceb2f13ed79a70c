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
  char head[48];
  std::snprintf(head, sizeof head, "norve API error [%d]: ", StatusCode);
  std::string text(head);
  text.append(Code).append(" - ").append(Message);
  return text;
}

Error::Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

Error::Error(ValidationError e) : Error(Kind::Validation, e.Error()) {
  validation_ = std::make_shared<const ValidationError>(std::move(e));
}

Error::Error(APIError e) : Error(Kind::API, e.Error()) {
  api_ = std::make_shared<const APIError>(std::move(e));
}

Error Error::Plain(std::string text) {
  return Error(Kind::Plain, std::move(text));
}

Error Error::Wrap(std::string prefix, Error cause) {
  Error e(Kind::Wrapped, std::move(prefix) + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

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
