// Letter case in protocol text (header names, tokens): ASCII only, whatever the locale.
//
//   if (norve::common::EqualsIgnoreCase(name, "Transfer-Encoding")) ...
#pragma once

#include <cstddef>
#include <string_view>

namespace norve::common {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// True when `a` and `b` are the same text but for the case of ASCII letters. Reads no byte
/// outside either text.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace norve::common
