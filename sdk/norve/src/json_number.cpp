#include "json_number.hpp"

#include <charconv>
#include <cmath>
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
  return parse(text, out);
}

bool parseFloat32(std::string_view text, float& out) {
  return parse(text, out);
}

}  // namespace norve::detail
