// URL query encoding (form encoding), for the query of GET /v1/skeptic.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norve::detail {

/// "name=value" pairs sorted by name, joined by "&". Names and values are form-encoded: unreserved
/// bytes (A-Z a-z 0-9 - _ . ~) as they are, the space as "+", every other byte as "%" and two
/// uppercase hex digits.
std::string encodeQuery(std::vector<std::pair<std::string_view, std::string_view>> params);

}  // namespace norve::detail
