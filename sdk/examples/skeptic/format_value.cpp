/*
 * Turns a JSON value into text by walking it recursively. FormatValue hands one output string to
 * append, which adds scalars directly and calls itself for the items of lists and maps, so nested
 * parts land in that string in order. Floats go through appendFloat while integers are written in
 * full: the integer 1000000 stays 1000000, the float becomes 1e+06. Texts are unquoted at every
 * depth, so a list of "a" and "b" reads like a list holding just "a b".
 */
#include "format_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace skeptic {
namespace {

void appendFloat(std::string& out, double d) {
  // NaN and the infinities must leave before the digits are split, because their text has no
  // exponent to find.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits, then laid out by hand: "d.ddde±XX" -> digits and exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is taken from the text, not from d < 0, so negative zero keeps it and gives "-0".
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  // A single digit has no point, as in "1e+06", where e is 1 and there is nothing more to collect.
  if (e > 1) digits += s.substr(2, e - 2);
  int exp = 0;
  std::string_view expText = s.substr(e + 1);
  bool negExp = expText.front() == '-';
  // from_chars rejects a leading plus, so reading starts after the sign, which scientific form
  // always has.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
  if (negExp) exp = -exp;

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += tail;
  } else if (exp < 0) {
    out += "0.";
    // 0.00025 is "2.5e-04": digits "25" and exponent -4 give "0.", three zeros and "25".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // 1234.5 has digits "12345" and exponent 3, so four digits precede the point; 120000 has only
    // "12" for six places and is filled up with four zeros.
    auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  }
}

void append(std::string& out, const norve::Value& v) {
  using T = norve::Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "<nil>";
      break;
    case T::string:
      out += v.get_ref<const std::string&>();
      break;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case T::number_float:
      appendFloat(out, v.get<double>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += "map[";  // the object's keys are kept in byte order already
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        append(out, item);
      }
      out += ']';
      break;
    }
    case T::binary: {
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string FormatValue(const norve::Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace skeptic
