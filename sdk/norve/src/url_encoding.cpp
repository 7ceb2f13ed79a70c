/*
 * Builds a query string by sorting the pairs, then escaping each name and value byte by byte into
 * one growing string.
 */
#include "url_encoding.hpp"

#include <algorithm>

namespace norve::detail {
namespace {

void appendQueryEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, so that a byte such as 0xC3 gives the digit indexes 12 and 3; a negative char
    // would index outside hex.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

}  // namespace

std::string encodeQuery(std::vector<std::pair<std::string_view, std::string_view>> params) {
  // Stable, so pairs with equal names keep the order the caller gave them.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    appendQueryEscaped(out, name);
    out.push_back('=');
    appendQueryEscaped(out, value);
  }
  return out;
}

}  // namespace norve::detail
