// `norve::Result<T>`: a value or a `norve::Error`, the return type of every fallible operation.
//
// Shaped like `std::expected<T, norve::Error>`, but no member throws. Reading the value of an error
// result (`value()`, `*`, `->`), or the error of a value result, is a programming error: in every
// build type it prints one line naming the misuse (and the error's text) to standard error and
// calls `std::abort()`. Test the result first.
//
// Example:
//
//   norve::Result<norve::SkepticResult> r = client.Skeptic({"Semaglutide", "muscle_effect"});
//   if (!r) return fail(r.error().text());
//   for (const auto& claim : r->Claims) { ... }
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "norve/errors.hpp"
#include "norve/export.hpp"

NORVE_API_BEGIN
namespace norve {

namespace detail {
/// Reports a misused `Result` on standard error and aborts: `what` names the access ("value()",
/// "operator*", ...), `error` is the result's error, or null for `error()` of a value result.
[[noreturn]] void ResultMisuse(const char* what, const Error* error) noexcept;
}  // namespace detail

/// A value of type `T`, or the `Error` that stopped an operation from making one.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  using value_type = T;  ///< The type of the value.

  /// A result that holds `value`.
  ///@{
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  ///@}
  /// A result that holds `error`; a typed error becomes an `Error` of its kind.
  ///@{
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(ValidationError error) : Result(Error(std::move(error))) {}     // NOLINT
  Result(APIError error) : Result(Error(std::move(error))) {}            // NOLINT
  ///@}

  /// Whether the result holds a value (and not an error).
  ///@{
  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  ///@}

  /// The value. On an error result this prints the misuse and the error, then aborts.
  ///@{
  T& value() & { return checked("value()"); }
  const T& value() const& { return checked("value()"); }
  T&& value() && { return std::move(checked("value()")); }

  T& operator*() & { return checked("operator*"); }
  const T& operator*() const& { return checked("operator*"); }
  T&& operator*() && { return std::move(checked("operator*")); }
  T* operator->() { return &checked("operator->"); }
  const T* operator->() const { return &checked("operator->"); }
  ///@}

  /// The error. On a value result this prints the misuse, then aborts.
  const Error& error() const {
    if (const Error* e = std::get_if<1>(&v_)) return *e;
    detail::ResultMisuse("error()", nullptr);
  }

  /// The value, or `fallback` converted to `T` when the result holds an error.
  ///@{
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
  }
  ///@}

 private:
  T& checked(const char* what) {
    if (T* v = std::get_if<0>(&v_)) return *v;
    detail::ResultMisuse(what, std::get_if<1>(&v_));
  }
  const T& checked(const char* what) const {
    if (const T* v = std::get_if<0>(&v_)) return *v;
    detail::ResultMisuse(what, std::get_if<1>(&v_));
  }

  std::variant<T, Error> v_;
};

/// Success or an error, for operations that return nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;  ///< There is no value.

  /// Success.
  Result() = default;
  /// A failure with `error`; a typed error becomes an `Error` of its kind.
  ///@{
  Result(Error error) : error_(std::move(error)) {}                   // NOLINT
  Result(ValidationError error) : Result(Error(std::move(error))) {}  // NOLINT
  Result(APIError error) : Result(Error(std::move(error))) {}         // NOLINT
  ///@}

  /// Whether the operation succeeded.
  ///@{
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  ///@}
  /// Checks for success. On a failure this prints the misuse and the error, then aborts.
  ///@{
  void value() const {
    if (error_) detail::ResultMisuse("value()", &*error_);
  }
  void operator*() const {
    if (error_) detail::ResultMisuse("operator*", &*error_);
  }
  ///@}

  /// The error. On success this prints the misuse, then aborts.
  const Error& error() const {
    if (!error_) detail::ResultMisuse("error()", nullptr);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace norve
NORVE_API_END
