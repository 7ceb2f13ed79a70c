#include "hex.hpp"

#include <sodium.h>

#include <cstdio>

namespace norve::detail {
namespace {

bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes all of `text` into `out` (room for text.size() / 2 bytes). On failure `bad` is the
// offset of the first byte that is not a hex digit, or text.size() when only the length is odd.
bool decode(std::string_view text, std::uint8_t* out, std::size_t& bad) {
  if (text.empty()) return true;
  std::size_t decoded = 0;
  const char* end = nullptr;
  int rc = sodium_hex2bin(out, text.size() / 2, text.data(), text.size(), nullptr, &decoded, &end);
  std::size_t at = static_cast<std::size_t>(end - text.data());
  if (rc == 0 && at == text.size()) return true;
  // A pair cut short leaves the end at its first, valid, digit.
  if (at < text.size() && isHexDigit(static_cast<unsigned char>(text[at]))) ++at;
  bad = at;
  return false;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');  // sodium_bin2hex writes a terminating NUL
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string hexProblem(std::string_view text) {
  std::vector<std::uint8_t> scratch(text.size() / 2 + 1);
  std::size_t bad = 0;
  if (decode(text, scratch.data(), bad)) return {};
  sodium_memzero(scratch.data(), scratch.size());  // the text may be a secret
  if (bad >= text.size()) return "odd length hex string";
  auto c = static_cast<unsigned char>(text[bad]);
  char buf[40];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
  }
  return buf;
}

bool hexDecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t bad = 0;
  return text.size() == out.size() * 2 && decode(text, out.data(), bad);
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hexDecodeInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace norve::detail
