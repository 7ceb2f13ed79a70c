// Reading JSON into typed records with simdjson's On-Demand parser: the text is read once, straight
// into the record's fields, without a tree in between.
//
// The rules: the whole text is one JSON value (an empty text, trailing text or a zero byte after
// it fails); members are matched by name, and a name given twice in one object fails the read,
// at any depth and in skipped members alike ("json: duplicate member \"subject\""), so that no two
// readers can see different records in one text; members the record lacks are skipped, whatever
// valid JSON they hold (checked, never converted, so 1e999 or a 400-digit integer does not
// matter); null or missing members leave the zero value; a value of the wrong kind fails the
// whole read, and so does a fractional, exponent-form or out-of-range number for an integer
// field. Floats read as the nearest value to every digit of the literal (json_number.hpp).
// Arrays and objects nest at most `kMaxDepth` levels deep, and what one text decodes to is at
// most `kDecodedBytesPerByte` bytes of records per byte of text ("json: ... decodes to more
// than ..."), however small its elements: a reply cannot make its reader hold more memory than
// a fixed multiple of its own size.
//
// Strings are unescaped by the SIMD kernel that simdjson picks for this CPU at run time (the same
// one that finds the text's structure), not by the portable code compiled into On-Demand. (The
// On-Demand walk itself is compiled into this library for the portable kernel only: simdjson
// builds it for one kernel, the one the compiler flags allow. Plain skeptic replies are read
// faster from the DOM tape, tape_reader.hpp, and come here only when that read gives up.)
//
// A record's reader names each member and its field:
//
//   void read(Reader& r, JsonValue v, AgentSummary& out) {
//     r.record(v, "AgentSummary", [&](std::string_view key, JsonValue m) {
//       if (named(key, "agent_id")) return r.text(m, "AgentSummary.agent_id", out.AgentID);
//       if (named(key, "trust_score")) return r.float64(m, "AgentSummary.trust_score",
//       out.TrustScore); r.skip(m);
//     });
//   }
#pragma once

#include <simdjson.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "json_limits.hpp"
#include "norve/result.hpp"
#include "norve/types.hpp"

namespace norve::detail {

using JsonValue = simdjson::ondemand::value;

/// Whether the member name `key` is `name`: the lengths first, then the bytes, compared inline.
template <std::size_t N>
inline bool named(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

/// The names of one object's members seen so far, to refuse a name given twice. The first few
/// go on a stack that all open objects of a read share (so that a deeply nested text costs no
/// array on the call stack per level); a set takes over for an object with more.
class MemberNames {
 public:
  explicit MemberNames(std::vector<std::string_view>& shared)
      : shared_(shared), start_(shared.size()) {}
  ~MemberNames() {
    shared_.erase(shared_.begin() + static_cast<std::ptrdiff_t>(start_), shared_.end());
  }
  MemberNames(const MemberNames&) = delete;
  MemberNames& operator=(const MemberNames&) = delete;

  /// False when `name` was already seen.
  bool insert(std::string_view name) {
    if (many_ == nullptr) {
      const std::size_t end = shared_.size();
      for (std::size_t i = start_; i < end; ++i) {
        const std::string_view seen = shared_[i];
        // Lengths and first bytes tell most names apart before a full comparison.
        if (seen.size() == name.size() && (name.empty() || seen[0] == name[0]) && seen == name) {
          return false;
        }
      }
      if (end - start_ < kListed) {
        shared_.push_back(name);
        return true;
      }
    }
    return insertMany(name);
  }

 private:
  bool insertMany(std::string_view name);

  static constexpr std::size_t kListed = 16;
  std::vector<std::string_view>& shared_;
  std::size_t start_;
  std::unique_ptr<std::unordered_set<std::string_view>> many_;
};

/// What may end a read before it is done, checked every `kCheckEvery` elements: the call's stop
/// token ("context canceled", code Cancelled) or its deadline ("context deadline exceeded",
/// DeadlineExceeded). A reply that decodes for long thus ends with its call's limits.
struct ReadLimits {
  static constexpr unsigned kCheckEvery = 4096;
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

/// One document's read. The first failure is kept and turns every later call into a no-op.
class Reader {
 public:
  /// `strings` receives the strings that hold escapes, unescaped: made room for on the first
  /// (`textSize` bytes and padding), so texts without escapes never need it. `budget` is the
  /// number of bytes the records may take.
  Reader(std::string& strings, std::size_t textSize, std::size_t budget,
         const ReadLimits* limits = nullptr)
      : strings_(strings), textSize_(textSize), budget_(budget), limits_(limits) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  ErrorCode errorCode() const { return code_; }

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
  void fail(std::string message, ErrorCode code = ErrorCode::InvalidReply);
  void fail(simdjson::error_code code);

  /// Counts `bytes` of decoded records against the budget; false (and failed) past it.
  bool charge(std::size_t bytes);
  /// Counts one element read; false (and failed) once the read's limits have ended it.
  bool tick() { return limits_ == nullptr || ++ticks_ % ReadLimits::kCheckEvery != 0 || inTime(); }
  /// What a text of `size` bytes holds on the heap, beyond the std::string itself.
  static std::size_t heapBytes(std::size_t size) { return size > kInlineText ? size + 1 : 0; }

  /// The unescaped text of the string `v`, whose token (quotes included) is `t`, valid for the
  /// whole read.
  bool string(JsonValue& v, std::string_view t, std::string_view& out);

 private:
  static constexpr std::size_t kInlineText = 15;  // what std::string holds without the heap

  // The token at `v`, without the whitespace after it: its first byte tells its kind.
  static std::string_view token(JsonValue& v);
  // True when the token is null (and then consumed); false for anything else.
  bool null(JsonValue& v, std::string_view token);
  // The number literal at `v`, checked against the JSON grammar; empty (and failed) otherwise.
  std::string_view numberLiteral(JsonValue& v, std::string_view token, const char* field,
                                 std::string_view type);
  void wrongKind(std::string_view token, const char* field, std::string_view type);
  // The text of the string field `v`, charged against the budget; false for null (left as it
  // is) and on failure.
  bool textField(JsonValue& v, const char* field, std::string_view& out);
  bool key(simdjson::ondemand::field& f, std::string_view& out);
  bool unescape(const std::uint8_t* src, std::string_view& out);
  bool uniqueName(MemberNames& names, std::string_view key);
  bool enter();
  void leave() { --depth_; }
  void anyAt(JsonValue v, Value& out);
  template <class T>
  bool growFor(std::vector<T>& out);

  template <class Int>
  static constexpr std::string_view integerTypeName() {
    if constexpr (std::is_same_v<Int, std::uint32_t>) return "uint32";
    if constexpr (std::is_same_v<Int, std::uint64_t>) return "uint64";
    if constexpr (std::is_same_v<Int, std::int64_t>) return "int64";
    return "integer";
  }

  std::string error_;
  ErrorCode code_ = ErrorCode::InvalidReply;
  int depth_ = 0;
  std::vector<std::string_view> names_;  // the members of the open objects (see MemberNames)
  std::string& strings_;
  std::uint8_t* next_ = nullptr;  // where the next unescaped string goes, once there is room
  std::size_t textSize_;
  std::size_t budget_;
  const ReadLimits* limits_;
  unsigned ticks_ = 0;

  bool inTime();
};

template <class Int>
void Reader::integer(JsonValue v, const char* field, Int& out) {
  static_assert(std::is_integral_v<Int>);
  if (!ok()) return;
  std::string_view t = token(v);
  if (null(v, t)) return;
  std::string_view literal = numberLiteral(v, t, field, integerTypeName<Int>());
  if (literal.empty()) return;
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
  if (!ok()) return;
  std::string_view t = token(v);
  if (t.empty() || t[0] != '{') {
    if (null(v, t)) return;
    return wrongKind(t, field, "object");
  }
  simdjson::ondemand::object object;
  if (auto e = v.get_object().get(object)) return fail(e);
  if (!enter()) return;
  MemberNames names(names_);
  for (auto m : object) {
    simdjson::ondemand::field f;
    std::string_view name;
    if (auto e = std::move(m).get(f)) return fail(e);
    if (!tick() || !key(f, name) || !uniqueName(names, name)) return;
    member(name, f.value());
    if (!ok()) return;
  }
  leave();
}

template <class T>
void Reader::nested(JsonValue v, const char* field, T& out, void (*read)(Reader&, JsonValue, T&)) {
  if (!ok()) return;
  std::string_view t = token(v);
  if (t.empty() || t[0] != '{') {
    if (null(v, t)) return;
    return wrongKind(t, field, "object");
  }
  read(*this, v, out);
}

// Room for one more element, counted against the budget as the list's storage grows.
template <class T>
bool Reader::growFor(std::vector<T>& out) {
  if (out.size() < out.capacity()) return true;
  const std::size_t grown = out.empty() ? 4 : out.capacity() * 2;
  if (!charge((grown - out.capacity()) * sizeof(T))) return false;
  out.reserve(grown);
  return true;
}

template <class T>
void Reader::list(JsonValue v, const char* field, std::vector<T>& out,
                  void (*read)(Reader&, JsonValue, T&)) {
  if (!ok()) return;
  std::string_view t = token(v);
  if (t.empty() || t[0] != '[') {
    if (null(v, t)) return;
    return wrongKind(t, field, "array");
  }
  simdjson::ondemand::array array;
  if (auto e = v.get_array().get(array)) return fail(e);
  if (!enter()) return;
  out.clear();
  for (auto element : array) {
    JsonValue item;
    if (auto e = std::move(element).get(item)) return fail(e);
    if (!tick() || !growFor(out)) return;
    nested(item, field, out.emplace_back(), read);
    if (!ok()) return;
  }
  leave();
}

/// How a read went: nothing, or the error (its code InvalidReply for text that does not fit,
/// ReplyTooLarge past the budget, Internal when memory ran out).
///
/// Reads the whole of `text` with `read(reader, value)`, `value` being the top-level object. A
/// top-level null reads as the zero record (`read` is not called); any other value fails.
/// `limits`, when given, may end the read early.
Result<void> readDocument(std::string_view text,
                          const std::function<void(Reader&, JsonValue)>& read,
                          const ReadLimits* limits = nullptr);

template <class T>
Result<void> readDocument(std::string_view text, T& out, void (*read)(Reader&, JsonValue, T&),
                          const ReadLimits* limits = nullptr) {
  return readDocument(
      text, [&out, read](Reader& r, JsonValue v) { read(r, v, out); }, limits);
}

/// Reads the whole of `text` as one free JSON value (numbers as 64-bit floats, null as null).
Result<Value> readValue(std::string_view text);

}  // namespace norve::detail
