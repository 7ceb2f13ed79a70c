// The SDK's JSON text form: compact, members in the order written, HTML-safe escapes, shortest
// round-trip numbers. Every record writes itself through one `JsonWriter` field by field, so member
// order and omission rules sit beside the record's own code (see records.hpp for where).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norve/result.hpp"
#include "norve/types.hpp"

namespace norve::detail {

/// Appends one JSON document to `out`. The first failure (NaN, an infinity, an unsupported value)
/// is remembered and later calls are ignored; `finish()` reports it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  /// A member name; the value follows with the next call.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(double value);
  void number32(float value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void null();
  /// Any JSON value; object keys come out in ascending byte order.
  void value(const Value& value);
  /// An optional text member: written when present, left out when absent.
  void optionalString(std::string_view name, const std::optional<std::string>& text) {
    if (!text) return;
    key(name);
    string(*text);
  }

  Result<void> finish() const;
  bool failed() const { return !error_.empty(); }

 private:
  void open(char c);
  void close(char c);
  void separate();
  void fail(std::string why);
  void valueAt(const Value& value, int depth);

  std::string& out_;
  std::string error_;
  // One flag per open container: set once it holds an element, so the next one needs a comma.
  // A string keeps shallow documents free of allocation.
  std::string nonEmpty_;
  bool afterKey_ = false;
};

}  // namespace norve::detail
