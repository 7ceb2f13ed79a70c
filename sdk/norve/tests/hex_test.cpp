// Hex text through libsodium: written in lowercase, read in either case, and the first offending
// byte named the way validation messages show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norve_common/hex.hpp"

namespace {

TEST(Hex, ProblemsNameTheFirstOffendingByte) {
  const struct {
    std::string text;
    const char* problem;
  } cases[] = {
      {"", ""},
      {"00ff", ""},
      {"ABcd", ""},
      {"g0", "invalid byte: U+0067 'g'"},
      {"0g", "invalid byte: U+0067 'g'"},
      {"00 1", "invalid byte: U+0020 ' '"},
      {"abc", "odd length hex string"},
      {"abz", "invalid byte: U+007A 'z'"},
      {"ab\xff", "invalid byte: U+00FF"},
      {std::string("a\0", 2), "invalid byte: U+0000"},
      {"0123456789abcdeX", "invalid byte: U+0058 'X'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norve::common::HexProblem(c.text), c.problem) << c.text;
    EXPECT_EQ(norve::common::HexDecode(c.text).has_value(), c.problem[0] == '\0') << c.text;
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x9d, 0xff, 0x10};
  EXPECT_EQ(norve::common::HexEncode(bytes), "009dff10");
  EXPECT_EQ(norve::common::HexEncode({}), "");
  EXPECT_EQ(norve::common::HexDecode("009DFF10"), bytes);
  std::uint8_t two[2];
  EXPECT_TRUE(norve::common::HexDecodeInto("aBcD", two));
  EXPECT_EQ(two[0], 0xab);
  EXPECT_EQ(two[1], 0xcd);
  EXPECT_FALSE(norve::common::HexDecodeInto("abc", two));     // wrong length
  EXPECT_FALSE(norve::common::HexDecodeInto("abcdef", two));  // longer than the buffer
}

}  // namespace
