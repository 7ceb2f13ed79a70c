// Any text that is a JSON number reads, through the number reader and through a whole document,
// as exactly the value std::from_chars gives (or, where that finds it out of range, the C
// library's strtod in the C locale: zero below the smallest subnormal, a failed read above the
// largest double); anything else is refused. Texts that are not numbers fail every read.
#include <locale.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_number.hpp"
#include "json_reader.hpp"

namespace {

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  double parsed = 0;
  const bool read = norve::detail::parseFloat64(text, parsed);
  if (!norve::detail::isJsonNumber(text)) {
    if (read) std::abort();
    return 0;
  }

  double reference = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), reference);
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  const double viaStrtod = strtod_l(text.c_str(), nullptr, c);
  const bool range = errno == ERANGE;
  if (ec == std::errc()) {
    if (end != text.data() + text.size() || !read || !sameBits(parsed, reference)) std::abort();
    if (!sameBits(viaStrtod, reference)) std::abort();  // the two references agree
  } else if (std::isinf(viaStrtod)) {
    if (read || !range) std::abort();
  } else {
    if (!read || !range || !sameBits(parsed, viaStrtod) || viaStrtod != 0) std::abort();
  }

  // The same literal inside a document reads the same, or fails the same.
  auto value = norve::detail::readValue("[" + text + "]");
  if (static_cast<bool>(value) != read) std::abort();
  if (value && !sameBits((*value)[0].get<double>(), parsed)) std::abort();
  return 0;
}
