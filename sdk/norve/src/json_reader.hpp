// Reading JSON replies into typed records. nlohmann/json parses; the readers here apply the SDK's
// rules: unknown members ignored, null or missing members leave the zero value, a value of the
// wrong kind (or a fractional or out-of-range integer) fails the whole read.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norve/result.hpp"
#include "norve/types.hpp"

namespace norve::detail {

/// Parses one whole JSON document: trailing text, an empty text and nesting deeper than a
/// thousand levels fail. Numbers keep the kind they were written in (integer or float).
Result<Value> parseJson(std::string_view text);

/// Turns every number inside `value` into a 64-bit float, the kind a reply's free values hold.
void numbersToFloat(Value& value);

/// Reads the members of one JSON object into fields. The first failure is kept in `error` and
/// turns every later call into a no-op.
class ObjectReader {
 public:
  /// `object` must be a JSON object or null (a null record reads as all zero values).
  ObjectReader(const Value& object, std::string& error, std::string_view recordName);

  bool ok() const { return error_.empty(); }

  void text(const char* name, std::string& out);
  void optionalText(const char* name, std::optional<std::string>& out);
  void float64(const char* name, double& out);
  void float32List(const char* name, std::vector<float>& out);
  void any(const char* name, Value& out);

  template <class Int>
  void integer(const char* name, Int& out) {
    static_assert(std::is_integral_v<Int>);
    const Value* v = member(name);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      auto i = v->get<std::int64_t>();
      if (i >= 0 || std::is_signed_v<Int>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
            (i < 0 || static_cast<std::uint64_t>(i) <=
                          static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
          out = static_cast<Int>(i);
          return;
        }
      }
    }
    wrongKind(name, *v, integerTypeName<Int>());
  }

  /// A nested record read by `read(const Value&, T&, std::string& error)`.
  template <class T, class F>
  void record(const char* name, T& out, F read) {
    const Value* v = member(name);
    if (v == nullptr) return;
    if (!v->is_object()) return wrongKind(name, *v, "object");
    read(*v, out, error_);
  }

  /// A list of records, each read by `read`.
  template <class T, class F>
  void list(const char* name, std::vector<T>& out, F read) {
    const Value* v = member(name);
    if (v == nullptr) return;
    if (!v->is_array()) return wrongKind(name, *v, "array");
    out.clear();
    out.reserve(v->size());
    for (const Value& element : *v) {
      T item{};
      if (!element.is_null()) {
        if (!element.is_object()) return wrongKind(name, element, "object");
        read(element, item, error_);
      }
      if (!ok()) return;
      out.push_back(std::move(item));
    }
  }

 private:
  // The member's value, or null when it is missing, null, or an earlier read failed.
  const Value* member(const char* name) const;
  void wrongKind(const char* name, const Value& v, std::string_view type);

  template <class Int>
  static constexpr std::string_view integerTypeName() {
    if constexpr (std::is_same_v<Int, std::uint32_t>) return "uint32";
    if constexpr (std::is_same_v<Int, std::uint64_t>) return "uint64";
    if constexpr (std::is_same_v<Int, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<Int, int>) return "int";
    return "integer";
  }

  const Value* object_;
  std::string& error_;
  std::string_view recordName_;
};

/// Reads a whole reply `text` into a record with `read(const Value&, T&, std::string&)`.
template <class T, class F>
Result<void> readDocument(std::string_view text, T& out, F read) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return {};
  std::string error;
  if (!parsed->is_object())
    return Error::Plain("json: cannot unmarshal " + std::string(parsed->type_name()) +
                        " into object");
  read(*parsed, out, error);
  if (!error.empty()) return Error::Plain(std::move(error));
  return {};
}

}  // namespace norve::detail
