#include "json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace norve::detail {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether a JSON number literal that `from_chars` found out of range lies below the smallest
// subnormal rather than above the largest value: its value is below 1. The value is
// 0.d1d2... * 10^(m + exponent), m counting the integer digits after leading zeros, or minus the
// zeros that open the fraction; the exponent saturates, so any number of its digits works.
bool underflows(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  long long m = 0;
  while (i < t.size() && t[i] == '0') ++i;
  while (i < t.size() && isDigit(t[i])) ++i, ++m;
  if (m == 0 && i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] == '0'; ++i) --m;
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  long long exponent = 0;
  if (i < t.size()) {
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '-' || t[i] == '+') ++i;
    for (; i < t.size(); ++i) {
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return m + exponent <= 0;
}

template <class Float>
bool parse(std::string_view text, Float& out) {
  if (!isJsonNumber(text)) return false;
  Float value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && underflows(text)) {
    out = text[0] == '-' ? -Float(0) : Float(0);
    return true;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// The common short literal (at most 15 digits, no exponent), read exactly without `from_chars`:
// its digits and the power of ten they are divided by are both exact doubles, so the one
// division rounds to the nearest double, as `from_chars` does. False for any other literal.
bool shortFloat64(std::string_view t, double& out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (isDigit(c)) {
      if (++count > 15) return false;
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      fraction += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;  // an exponent, or not a number
    }
  }
  const double value = static_cast<double>(digits) / kPowers[fraction];
  out = t[0] == '-' ? -value : value;
  return true;
}

}  // namespace

bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool parseFloat64(std::string_view text, double& out) {
  if (!isJsonNumber(text)) return false;
  return shortFloat64(text, out) || parse(text, out);
}

bool parseFloat32(std::string_view text, float& out) {
  return parse(text, out);
}

}  // namespace norve::detail
