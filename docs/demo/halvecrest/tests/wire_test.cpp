#include "wire.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <regex>

#include "text.hpp"

namespace halvecrest {
namespace {

// RFC 3986's reg-name (which takes in IPv4address) and port, written as a regular expression: a
// second reading of the grammar to hold the hand-written one against.
const std::regex kRegNameAndPort(R"(^([A-Za-z0-9\-._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*(:[0-9]*)?$)");

TEST(ValidHostValue, AgreesWithTheGrammarOnRandomValues) {
  const std::string alphabet = "aZ09-._~!$&'()*+,;=%:/@?# \t\x01\x7f\xc3\xa9\"<>\\^`{|}fF";
  std::mt19937 random(12345);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string value;
    std::size_t length = random() % 12;
    for (std::size_t j = 0; j < length; ++j) value.push_back(alphabet[random() % alphabet.size()]);
    if (!value.empty() && value.front() == '[') continue;  // IP literals: below
    bool expected = std::regex_match(value, kRegNameAndPort);
    valid += expected ? 1 : 0;
    EXPECT_EQ(ValidHostValue(value), expected) << "\"" << value << "\"";
  }
  EXPECT_GT(valid, 100) << "the random values should include valid ones";
}

TEST(ValidHostValue, IpLiterals) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::1]:", true},
      {"[2001:db8::1]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[v1.x]", true},
      {"[V7.a:b+c]", true},
      {"[vF.]", false},
      {"[v.x]", false},
      {"[vg.x]", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8a", false},
      {"[::g]", false},
      {"[1.2.3.4]", false},
      {"[fe80::1%25eth0]", false},
      {"[::1]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHostValue(c.value), c.valid) << c.value;
}

}  // namespace
}  // namespace halvecrest

namespace halvecrest {
namespace {

// Texts in buffers of their exact size, so that a read past the end shows under AddressSanitizer.
TEST(Text, CaseInsensitiveComparisonStaysInsideItsTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Http://", "http://", true}, {"CHUNKED", "chunked", true}, {"chunkeD", "chunked", true},
      {"chunked", "chunkex", false}, {"chunked", "chunke", false}, {"", "", true},
      {"[", "{", false},  // differ by the case bit, not letters
  };
  for (const auto& c : cases) {
    auto a = std::make_unique<char[]>(c.a.size());
    auto b = std::make_unique<char[]>(c.b.size());
    c.a.copy(a.get(), c.a.size());
    c.b.copy(b.get(), c.b.size());
    std::string_view va(a.get(), c.a.size()), vb(b.get(), c.b.size());
    EXPECT_EQ(EqualsNoCase(va, vb), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(StartsWithNoCase("HTTPS://host", "https://"));
  EXPECT_FALSE(StartsWithNoCase("http:/", "http://"));
  EXPECT_TRUE(StartsWithNoCase("chunked", "CHUNKE"));
  EXPECT_EQ(LowerAscii("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(TrimBlanks(" \t gzip \t"), "gzip");
}

}  // namespace
}  // namespace halvecrest
