#include "hex.hpp"

#include <cstdio>

namespace norve::detail {
namespace {

int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

std::string hexProblem(std::string_view text) {
  for (unsigned char c : text) {
    if (nibble(c) >= 0) continue;
    char buf[40];
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
    } else {
      std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
    }
    return buf;
  }
  if (text.size() % 2 != 0) return "odd length hex string";
  return {};
}

bool hexDecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(static_cast<unsigned char>(text[2 * i]));
    int lo = nibble(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!hexDecodeInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace norve::detail
