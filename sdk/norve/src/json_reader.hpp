// Reading JSON replies into typed records, with simdjson's On-Demand parser: the text is read once,
// straight into the record's fields, without a tree in between.
//
// The rules: the whole text is one JSON value (an empty text, trailing text or a zero byte after
// it fails); members are matched by name, the last of a repeated name wins; members the record
// lacks are skipped, whatever valid JSON they hold (they are checked, never converted, so 1e999 or
// a 400-digit integer does not matter); null or missing members leave the zero value; a value of
// the wrong kind fails the whole read, and so does a fractional, exponent-form or out-of-range
// number for an integer field. Arrays and objects nest at most `kMaxDepth` levels deep.
//
// A record's reader names each member and its field:
//
//   void readAgentSummary(Reader& r, JsonValue v, AgentSummary& out) {
//     r.record(v, "AgentSummary", [&](std::string_view key, JsonValue m) {
//       if (key == "agent_id") return r.text(m, "AgentSummary.agent_id", out.AgentID);
//       if (key == "trust_score") return r.float64(m, "AgentSummary.trust_score", out.TrustScore);
//       r.skip(m);
//     });
//   }
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norve/result.hpp"
#include "norve/types.hpp"

namespace norve::detail {

using JsonValue = simdjson::ondemand::value;

/// Arrays and objects nested deeper than this fail the read ("json: exceeded max depth").
inline constexpr int kMaxDepth = 1000;

/// One document's read. The first failure is kept and turns every later call into a no-op.
class Reader {
 public:
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void text(JsonValue v, const char* field, std::string& out);
  void optionalText(JsonValue v, const char* field, std::optional<std::string>& out);
  void float64(JsonValue v, const char* field, double& out);
  void float32List(JsonValue v, const char* field, std::vector<float>& out);
  /// Any JSON value, as a `Value` whose numbers are all 64-bit floats; null reads as absent.
  void any(JsonValue v, const char* field, Value& out);
  /// An integer field: only an integer literal within the type's range.
  template <class Int>
  void integer(JsonValue v, const char* field, Int& out);
  /// Checks that `v` is valid JSON and moves past it.
  void skip(JsonValue v);

  /// Calls `member(key, value)` for each member of the object `v`; null reads as no members.
  template <class F>
  void record(JsonValue v, const char* field, F member);
  /// A record held by the member `field`, read by `read(reader, value, out)`; null leaves it zero.
  template <class T>
  void nested(JsonValue v, const char* field, T& out, void (*read)(Reader&, JsonValue, T&));
  /// A list of records, each read by `read(reader, value, item)`; a null element is a zero item.
  template <class T>
  void list(JsonValue v, const char* field, std::vector<T>& out,
            void (*read)(Reader&, JsonValue, T&));

  /// Stops the read with `message`, unless an earlier failure already did.
  void fail(std::string message);
  void fail(simdjson::error_code code);

 private:
  // True when `v` is null (and consumed); a failure to tell counts as not null and fails later.
  bool null(JsonValue& v);
  // The number literal at `v`, checked against the JSON grammar; empty (and failed) otherwise.
  std::string_view numberLiteral(JsonValue& v, const char* field, std::string_view type);
  void wrongKind(JsonValue& v, const char* field, std::string_view type);
  bool enter();
  void leave() { --depth_; }
  void anyAt(JsonValue v, Value& out);

  template <class Int>
  static constexpr std::string_view integerTypeName() {
    if constexpr (std::is_same_v<Int, std::uint32_t>) return "uint32";
    if constexpr (std::is_same_v<Int, std::uint64_t>) return "uint64";
    if constexpr (std::is_same_v<Int, std::int64_t>) return "int64";
    return "integer";
  }

  std::string error_;
  int depth_ = 0;
};

template <class Int>
void Reader::integer(JsonValue v, const char* field, Int& out) {
  static_assert(std::is_integral_v<Int>);
  if (!ok() || null(v)) return;
  std::string_view literal = numberLiteral(v, field, integerTypeName<Int>());
  if (literal.empty()) return;
  if (literal.find_first_of(".eE") != std::string_view::npos) {
    return fail("json: cannot unmarshal number " + std::string(literal) + " into field " + field +
                " of type " + std::string(integerTypeName<Int>()));
  }
  // "-0" is a zero of any integer type.
  std::string_view digits = literal == "-0" ? std::string_view("0") : literal;
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("json: cannot unmarshal number " + std::string(literal) + " into field " + field +
                " of type " + std::string(integerTypeName<Int>()));
  }
  out = value;
}

template <class F>
void Reader::record(JsonValue v, const char* field, F member) {
  // The top-level value is known to be an object, and simdjson allows the null check only below
  // the top level.
  if (!ok() || (depth_ > 0 && null(v))) return;
  simdjson::ondemand::object object;
  if (auto e = v.get_object().get(object)) {
    return e == simdjson::INCORRECT_TYPE ? wrongKind(v, field, "object") : fail(e);
  }
  if (!enter()) return;
  for (auto m : object) {
    simdjson::ondemand::field f;
    std::string_view key;
    if (auto e = std::move(m).get(f)) return fail(e);
    if (auto e = f.unescaped_key().get(key)) return fail(e);
    member(key, f.value());
    if (!ok()) return;
  }
  leave();
}

template <class T>
void Reader::nested(JsonValue v, const char* field, T& out, void (*read)(Reader&, JsonValue, T&)) {
  if (!ok() || null(v)) return;
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t)) return fail(e);
  if (t != simdjson::ondemand::json_type::object) return wrongKind(v, field, "object");
  read(*this, v, out);
}

template <class T>
void Reader::list(JsonValue v, const char* field, std::vector<T>& out,
                  void (*read)(Reader&, JsonValue, T&)) {
  if (!ok() || null(v)) return;
  simdjson::ondemand::array array;
  if (auto e = v.get_array().get(array)) {
    return e == simdjson::INCORRECT_TYPE ? wrongKind(v, field, "array") : fail(e);
  }
  if (!enter()) return;
  out.clear();
  for (auto element : array) {
    JsonValue item;
    if (auto e = std::move(element).get(item)) return fail(e);
    T record{};
    nested(item, field, record, read);
    if (!ok()) return;
    out.push_back(std::move(record));
  }
  leave();
}

/// Reads the whole of `text` with `read(reader, value)`, `value` being the top-level object. A
/// top-level null reads as the zero record (`read` is not called); any other value fails.
Result<void> readDocument(std::string_view text,
                          const std::function<void(Reader&, JsonValue)>& read);

template <class T>
Result<void> readDocument(std::string_view text, T& out, void (*read)(Reader&, JsonValue, T&)) {
  return readDocument(text, [&out, read](Reader& r, JsonValue v) { read(r, v, out); });
}

/// Reads the whole of `text` as one free JSON value (numbers as 64-bit floats, null as null).
Result<Value> readValue(std::string_view text);

}  // namespace norve::detail
