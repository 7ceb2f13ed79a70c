// Number literals read as the nearest 64-bit or 32-bit float, the way `std::from_chars` reads them:
// every digit counts, however many there are, and halfway cases round to even. A literal too
// small for the type reads as a zero of its sign (the nearest value there is); one too large for
// it does not read at all.
#pragma once

#include <string_view>

namespace norve::detail {

/// Whether `text` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text);

/// The nearest double to the JSON number literal `text`; false when `text` is not one or its
/// magnitude rounds past the largest double.
bool parseFloat64(std::string_view text, double& out);

/// The same at single precision, rounded once from the decimal text (not through a double).
bool parseFloat32(std::string_view text, float& out);

}  // namespace norve::detail
