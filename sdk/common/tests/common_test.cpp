// The shared helpers: letter case, the digest, the log line and reading requests as the test
// servers do.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "norve_common/ascii.hpp"
#include "norve_common/digest.hpp"
#include "norve_common/hex.hpp"
#include "norve_common/http_request.hpp"
#include "norve_common/log_line.hpp"

namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A text alone in a heap block of exactly its size: under AddressSanitizer, reading a byte before
// or after it is a fault.
class ExactText {
 public:
  explicit ExactText(std::string_view s) : bytes_(new char[s.size()]), size_(s.size()) {
    std::copy(s.begin(), s.end(), bytes_.get());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

bool equalsIgnoreCaseExact(std::string_view a, std::string_view b) {
  ExactText x(a), y(b);
  return norve::common::EqualsIgnoreCase(x.view(), y.view());
}

TEST(Common, LetterCaseIsIgnoredForAsciiOnly) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"a", "A", true},  // differing only in case, down to the last byte
      {"chunked", "CHUNKED", true},
      {"Chunked", "chunked", true},
      {"X-Agent-Id", "x-agent-id", true},
      {"100-continue", "100-Continue", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkee", false},
      {"Chunked", "chunkeD ", false},
      {"@[`{", "`{@[", false},            // the neighbours of the letters are not letters
      {"\xC9t\xC9", "\xE9t\xE9", false},  // Latin-1 letters keep their case
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), std::string("A\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalsIgnoreCaseExact(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoreCaseExact(c.b, c.a), c.equal);
  }
}

// Against the C library's comparison in the C locale: every pair of bytes, then random texts
// from a small alphabet of letters in both cases, their neighbours and high bytes.
TEST(Common, LetterCaseAgreesWithStrncasecmp) {
  auto reference = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
  };
  for (int i = 1; i < 256; ++i) {
    for (int j = 1; j < 256; ++j) {
      const std::string a(1, static_cast<char>(i)), b(1, static_cast<char>(j));
      ASSERT_EQ(equalsIgnoreCaseExact(a, b), reference(a, b)) << i << " " << j;
    }
  }
  const std::string alphabet = "aAzZ@[`{0\x80\xC1\xE1";
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> length(0, 6), pick(0, alphabet.size() - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string a(length(random), ' ');
    for (char& ch : a) ch = alphabet[pick(random)];
    std::string b = a;
    for (char& ch : b) {
      if (pick(random) < 3) ch = alphabet[pick(random)];
    }
    ASSERT_EQ(equalsIgnoreCaseExact(a, b), reference(a, b)) << a << " / " << b;
  }
}

TEST(Common, Blake2b256OverItsPartsInTurn) {
  ASSERT_GE(sodium_init(), 0);
  // hashlib.blake2b(b"abc", digest_size=32), from Python's own implementation.
  const char* abc = "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319";
  EXPECT_EQ(norve::common::HexEncode(norve::common::Blake2b256({Bytes("abc")})), abc);
  EXPECT_EQ(
      norve::common::HexEncode(norve::common::Blake2b256({Bytes("a"), Bytes(""), Bytes("bc")})),
      abc);
}

TEST(Common, TheLogLineIsLocalDateTimeAndMessage) {
  std::string line = norve::common::LogLine(0, "started");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d started\n)")))
      << line;
}

TEST(Common, RequestsAreReadByTheirFraming) {
  using norve::common::Read;
  const struct {
    const char* name;
    std::string request;
    std::string after;  // bytes of the next request, already received
    Read state;
    std::string body;
  } cases[] = {
      {"no body", "GET /v1/skeptic?a=b HTTP/1.1\r\nHost: x\r\n\r\n", "GET /next", Read::Complete,
       ""},
      {"by length", "POST /v1/assert HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", "def",
       Read::Complete, "abc"},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", "G",
       Read::Complete, "abc"},
      {"head cut", "GET / HTTP/1.1\r\nHost: x\r\n", "", Read::Incomplete, ""},
      {"body cut", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "", Read::Incomplete, ""},
      {"chunk cut", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "",
       Read::Incomplete, ""},
      {"no request line", "HELLO\r\n\r\n", "", Read::Malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    norve::common::HttpRequest request;
    std::size_t used = 0;
    ASSERT_EQ(norve::common::ReadRequest(c.request + c.after, request, used), c.state);
    if (c.state != Read::Complete) continue;
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(used, c.request.size());
    EXPECT_EQ(request.version, "HTTP/1.1");
  }
  norve::common::HttpRequest request;
  std::size_t used = 0;
  ASSERT_EQ(
      norve::common::ReadRequest("GET //a?b HTTP/1.1\r\nX-Agent-Id:  ab \r\n\r\n", request, used),
      Read::Complete);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "//a?b");
  EXPECT_EQ(request.Header("x-agent-id"), "ab");
}

}  // namespace
