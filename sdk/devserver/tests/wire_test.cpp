// Reading requests off the wire: header names and the tokens the server looks for match in any
// letter case, and nothing near them does.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/buffer.hpp>

#include "wire.hpp"

namespace {

// What is left of one parse once the parser is gone; an empty problem means that the parser
// reported none.
struct Parsed {
  norve::devserver::RequestText text;
  bool done = false;
  bool continues = false;
  std::string problem;
};

// Feeds the whole request to a fresh parser, which fills out.text as it goes, and then copies the
// parser's verdicts into the result.
Parsed parse(const std::string& request) {
  Parsed out;
  norve::devserver::RequestParser parser(out.text, 8 << 10, 1 << 20);
  boost::beast::error_code ec;
  std::size_t at = 0;
  while (!parser.is_done() && !ec && at < request.size()) {
    // put may take less than it is offered, so the next round starts at the first unused byte.
    std::size_t used =
        parser.put(boost::asio::buffer(request.data() + at, request.size() - at), ec);
    // Nothing used and no error means the parser wants more than the rest of the request, which it
    // has just seen in full; another round would repeat this forever.
    if (used == 0 && !ec) break;
    at += used;
  }
  out.done = parser.is_done() && !ec;
  out.continues = parser.expectsContinue();
  // problem() can be null, and a std::string must not be built from a null pointer.
  if (parser.problem()) out.problem = parser.problem();
  return out;
}

TEST(Wire, NamesAndTokensInAnyLetterCase) {
  const std::string start = "POST /v1/assert HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string headers;  // after Host, before the blank line
    // Still in its transfer form: the chunked body "2\r\n[]\r\n0\r\n\r\n" has to come out as the
    // two characters "[]" in decoded.
    std::string body;     // as sent
    std::string agent, decoded;
    bool continues;
    std::string problem;
  } cases[] = {
      {"chunked in capitals", "transfer-encoding: CHUNKED\r\n", "2\r\n[]\r\n0\r\n\r\n", "", "[]",
       false, ""},
      {"chunked last of two", "Transfer-Encoding: gzip, Chunked\r\n", "1\r\na\r\n0\r\n\r\n", "",
       "a", false, ""},
      {"not quite chunked", "Transfer-Encoding: chunkedx\r\n", "", "", "", false,
       "Transfer-Encoding whose last coding is not chunked"},
      {"agent in small letters", "x-agent-id: ab\r\nContent-Length: 0\r\n", "", "ab", "", false,
       ""},
      {"the first agent counts", "X-AGENT-ID: ab\r\nx-Agent-id: cd\r\nContent-Length: 0\r\n", "",
       "ab", "", false, ""},
      {"a longer or shorter name is another header",
       "X-Agent-Idx: ab\r\nX-Agent-I: cd\r\nContent-Length: 0\r\n", "", "", "", false, ""},
      {"continue in any case", "EXPECT: 100-Continue\r\nContent-Length: 2\r\n", "[]", "", "[]",
       true, ""},
      {"another expectation", "Expect: 100-continuee\r\nContent-Length: 2\r\n", "[]", "", "[]",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each header in the table ends its own line, so the extra line break here makes the blank
    // line that closes the header block.
    Parsed p = parse(start + c.headers + "\r\n" + c.body);
    EXPECT_EQ(p.problem, c.problem);
    // A refused request is judged by its problem text alone; the other expectations in its row are
    // placeholders.
    if (!c.problem.empty()) continue;
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.text.agentId, c.agent);
    EXPECT_EQ(p.text.body, c.decoded);
    EXPECT_EQ(p.continues, c.continues);
  }
}

}  // namespace
