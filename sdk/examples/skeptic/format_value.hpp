// A value in its natural text form (Go's %v): text without quotes, true/false, numbers with the
// fewest digits that read back (exponent form below 1e-4 and from 1e+06 on), lists as "[a b]",
// maps as "map[k:v ...]" in key order, and "<nil>" for an absent value.
#pragma once

#include <string>

#include <norve/types.hpp>

namespace skeptic {

std::string FormatValue(const norve::Value& value);

}  // namespace skeptic
