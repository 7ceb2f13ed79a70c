// Hex text: written in lowercase, read in either case.
//
//   std::string text = norve::common::HexEncode(digest);        // "3f0a..."
//   std::array<std::uint8_t, 32> back;
//   if (!norve::common::HexDecodeInto(text, back)) ...           // not 64 hex digits
//   std::string why = norve::common::HexProblem("zz");           // "invalid byte: U+007A 'z'"
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norve::common {

inline bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// Two lowercase hex digits per byte, high nibble first.
inline std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');  // sodium_bin2hex writes a terminating NUL
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

/// Where `text` stops being hex: the offset of its first byte that is not a hex digit, or
/// text.size() when every byte is one but their count is odd; npos when `text` is hex.
inline std::size_t FirstHexFault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsHexDigit(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size() % 2 == 0 ? std::string_view::npos : text.size();
}

/// Why `text` is not hex, empty when it is: the first offending byte as the validation messages
/// show it ("invalid byte: U+0067 'g'"), or "odd length hex string".
inline std::string HexProblem(std::string_view text) {
  const std::size_t at = FirstHexFault(text);
  if (at == std::string_view::npos) return {};
  if (at == text.size()) return "odd length hex string";
  const auto c = static_cast<unsigned char>(text[at]);
  char buf[40];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
  }
  return buf;
}

/// Decodes exactly out.size() bytes from hex digits of either case; false on anything else.
inline bool HexDecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  if (text.empty()) return true;
  std::size_t decoded = 0;
  const char* end = nullptr;
  // libsodium decodes in constant time (the text may be a secret) and stops at the first byte
  // that is not a hex digit: all of `text` must be read.
  return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded,
                        &end) == 0 &&
         decoded == out.size() && end == text.data() + text.size();
}

/// The bytes `text` encodes, or nothing when it is not hex (see HexProblem for why).
inline std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!HexDecodeInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace norve::common
