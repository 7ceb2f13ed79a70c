// The JSON writer on any value a reply can hold: writing is a fixed point (parse, write, parse,
// write gives the same bytes), and NaN or an infinity anywhere makes writing fail cleanly.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "json_reader.hpp"
#include "norve/json.hpp"

namespace {

bool hasNonFinite(const norve::Value& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (hasNonFinite(e)) return true;
    }
  }
  return false;
}

// Replaces the first number found (depth first) with `x`; false when there is none.
bool injectNumber(norve::Value& v, double x) {
  if (v.is_number()) {
    v = x;
    return true;
  }
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) {
      if (injectNumber(e, x)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = norve::detail::readValue(text);
  if (!parsed) return 0;
  norve::Value value = std::move(*parsed);

  auto first = norve::ToJSON(value);
  if (!first) {
    if (!hasNonFinite(value)) std::abort();  // only NaN and infinities may fail
    return 0;
  }
  auto reparsed = norve::detail::readValue(*first);
  if (!reparsed) std::abort();
  auto second = norve::ToJSON(*reparsed);
  if (!second || *second != *first) std::abort();

  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double x : bad) {
    norve::Value copy = value;
    if (injectNumber(copy, x) && norve::ToJSON(copy)) std::abort();
  }
  return 0;
}
