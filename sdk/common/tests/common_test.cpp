// The shared helpers: the digest, the log line and reading requests as the test servers do.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "norve_common/digest.hpp"
#include "norve_common/hex.hpp"
#include "norve_common/http_request.hpp"
#include "norve_common/log_line.hpp"

namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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
