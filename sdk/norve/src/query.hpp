// URL query encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norve::detail {

/// Appends `text` form-encoded: unreserved bytes (A-Z a-z 0-9 - _ . ~) as they are, the space as
/// "+", every other byte as "%" and two uppercase hex digits.
void appendQueryEscaped(std::string& out, std::string_view text);

/// "name=value" pairs sorted by name, joined by "&".
std::string encodeQuery(std::vector<std::pair<std::string_view, std::string_view>> params);

}  // namespace norve::detail
