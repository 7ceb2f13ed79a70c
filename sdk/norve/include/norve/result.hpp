// `norve::Result<T>`: a value or a `norve::Error`, the return type of every fallible operation.
//
// Shaped like `std::expected<T, norve::Error>`, but no member throws. Reading the value of an error
// result (or the error of a value result) is a precondition violation, checked by an assertion.
//
// Example:
//
//   norve::Result<norve::SkepticResult> r = client.Skeptic({"Semaglutide", "muscle_effect"});
//   if (!r) return fail(r.error().text());
//   for (const auto& claim : r->Claims) { ... }
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "norve/errors.hpp"

namespace norve {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}          // NOLINT
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(ValidationError error) : Result(Error(std::move(error))) {}     // NOLINT
  Result(APIError error) : Result(Error(std::move(error))) {}            // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value() && "norve::Result: value() of an error result");
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(has_value() && "norve::Result: value() of an error result");
    return *std::get_if<0>(&v_);
  }
  T&& value() && { return std::move(value()); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!has_value() && "norve::Result: error() of a value result");
    return *std::get_if<1>(&v_);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

/// Success or an error, for operations that return nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}                   // NOLINT
  Result(ValidationError error) : Result(Error(std::move(error))) {}  // NOLINT
  Result(APIError error) : Result(Error(std::move(error))) {}         // NOLINT

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value() && "norve::Result: value() of an error result"); }
  void operator*() const { value(); }

  const Error& error() const {
    assert(!has_value() && "norve::Result: error() of a value result");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace norve
