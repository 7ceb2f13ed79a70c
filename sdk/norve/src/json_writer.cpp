/*
 * Turns a sequence of calls into compact JSON text, appended to one string that the writer only
 * references. Each value and each member name first goes through separate(), which decides on a
 * comma from a stack holding one flag per open container and from afterKey_, which key() sets and
 * the following value uses up. The free helpers then format numbers and strings. The first failure
 * is kept in error_ while text already appended stays in the string, so a caller must check
 * finish() before using it.
 */
#include "json_writer.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace norve::detail {
namespace {

// The outermost value has depth 0 and a value fails once its depth exceeds this, so one may sit
// inside at most 10000 containers. This bounds the recursion of valueAt().
constexpr int maxDepth = 10000;

// Formats the shortest digits that `to_chars` gives in scientific form into the plain or exponent
// notation of the text form. `scientific` is like "-8.5e-01".
void appendFormatted(std::string& out, const char* first, const char* last, bool plain) {
  // Callers must screen out NaN and infinities: their text has no 'e', so memchr would return null
  // and the pointer arithmetic below would break.
  const char* e = static_cast<const char*>(std::memchr(first, 'e', last - first));
  bool negative = *first == '-';
  const char* p = negative ? first + 1 : first;
  // Collect the significant digits without the decimal point.
  char digits[32];
  int n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus sign, so a '+' is stepped over first: "e+03" gives 3
  // and "e-07" gives -7.
  std::from_chars(e + 1 + (e[1] == '+'), last, exponent);

  if (negative) out.push_back('-');
  if (!plain) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    // Writing the exponent anew drops the zero padding that to_chars adds: "1e-07" becomes 1e-7.
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent < 0 ? -exponent : exponent);
    out.append(buf, end);
    return;
  }
  // No fraction is left, so zeros fill the remaining places: 1.5e+03 has the digits 15 and
  // exponent 3, which gives 15 and two zeros, 1500.
  if (exponent >= n - 1) {
    out.append(digits, n);
    out.append(exponent - (n - 1), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: 1.234e+01 gives 12, the point, then 34.
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, n - exponent - 1);
  } else {
    // For 2.5e-03, -exponent - 1 = 2 zeros follow the point, giving 0.0025.
    out.append("0.");
    out.append(-exponent - 1, '0');
    out.append(digits, n);
  }
}

void appendNumber(std::string& out, double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  double a = std::fabs(value);
  // Zero is tested separately because it lies below 1e-6 and would otherwise come out as 0e+0.
  appendFormatted(out, buf, end, a == 0 || (a >= 1e-6 && a < 1e21));
}

// Kept apart from the double form because widening first would lengthen the digits: 0.1f is
// written 0.1 here, but as a double it would be 0.10000000149011612. The bounds are floats too,
// since 1e-6f widened to double lies just below 1e-6.
void appendNumber32(std::string& out, float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  float a = std::fabs(value);
  appendFormatted(out, buf, end, a == 0 || (a >= 1e-6f && a < 1e21f));
}

// Bytes that end a run of text copied unchanged: control characters, '"', '\\', '<', '>', '&'
// and every byte of a multi-byte sequence (checked for UTF-8 validity one sequence at a time).
constexpr auto kSpecial = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  return t;
}();

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    // Skip plain bytes four at a time; most text (hex digits, ids, words) is nothing else.
    while (i + 4 <= s.size() && !(kSpecial[bytes[i]] | kSpecial[bytes[i + 1]] |
                                  kSpecial[bytes[i + 2]] | kSpecial[bytes[i + 3]])) {
      i += 4;
    }
    if (i == s.size()) break;
    unsigned char c = bytes[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8SequenceLength(s, i);
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
      bool separator = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      // A valid sequence stays in the pending run and is copied later together with its
      // neighbours.
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (separator) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        // Only one byte is consumed, so a valid character right after a stray byte is still
        // recognised.
        out.append("\\ufffd");
        ++i;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void JsonWriter::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

void JsonWriter::separate() {
  // The comma, if one was due, went in before the member name, so the value after it must not add
  // another.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  // In [1,2] the flag is 0 before the 1 and set by it, so only the 2 gets a comma. A nested
  // container marks its parent here before pushing its own flag.
  if (nonEmpty_.back()) out_.push_back(',');
  nonEmpty_.back() = 1;
}

void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  nonEmpty_.push_back(0);
}

void JsonWriter::close(char c) {
  out_.push_back(c);
  if (!nonEmpty_.empty()) nonEmpty_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  if (std::none_of(name.begin(), name.end(),
                   [](char c) { return kSpecial[static_cast<unsigned char>(c)]; })) {
    // Member names of the records are plain ASCII: copy them without a second scan.
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
  } else {
    appendString(out_, name);
    out_.push_back(':');
  }
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendString(out_, text);
}

namespace {

// Why `value` cannot be written, or null when it can.
const char* unwritable(double value) {
  if (std::isnan(value)) return "unsupported value: NaN";
  if (std::isinf(value)) return value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf";
  return nullptr;
}

}  // namespace

void JsonWriter::number(double value) {
  separate();
  // separate() has already run, so afterKey_ is cleared even when the value is refused.
  if (const char* why = unwritable(value)) return fail(why);
  appendNumber(out_, value);
}

void JsonWriter::number32(float value) {
  separate();
  if (const char* why = unwritable(value)) return fail(why);
  appendNumber32(out_, value);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  out_.append("null");
}

void JsonWriter::value(const Value& v) {
  valueAt(v, 0);
}

void JsonWriter::valueAt(const Value& v, int depth) {
  if (depth > maxDepth) return fail("unsupported value: nested too deeply");
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return null();
    case Value::value_t::boolean:
      return boolean(v.get_ref<const Value::boolean_t&>());
    case Value::value_t::number_integer:
      return integer(v.get_ref<const Value::number_integer_t&>());
    case Value::value_t::number_unsigned:
      return unsignedInteger(v.get_ref<const Value::number_unsigned_t&>());
    case Value::value_t::number_float:
      return number(v.get_ref<const Value::number_float_t&>());
    case Value::value_t::string:
      return string(v.get_ref<const Value::string_t&>());
    case Value::value_t::array:
      beginArray();
      for (const Value& element : v.get_ref<const Value::array_t&>()) {
        valueAt(element, depth + 1);
        // Stops the walk at the first failure; the closing call still runs, so the stack of flags
        // stays in step with the open containers.
        if (failed()) break;
      }
      return endArray();
    case Value::value_t::object:
      // The object type is an ordered map, so iteration is already in ascending byte order.
      beginObject();
      for (const auto& [name, element] : v.get_ref<const Value::object_t&>()) {
        key(name);
        valueAt(element, depth + 1);
        if (failed()) break;
      }
      return endObject();
    case Value::value_t::binary:
      return fail("unsupported value: binary");
  }
}

Result<void> JsonWriter::finish() const {
  if (!error_.empty()) return Error::Plain(error_, ErrorCode::InvalidArgument);
  return {};
}

}  // namespace norve::detail
