// The analysis report and its plain-language interpretation, as printed by the program.
#pragma once

#include <string>

#include <norve/query.hpp>

namespace skeptic {

std::string FormatReport(const norve::SkepticResult& result);

}  // namespace skeptic
