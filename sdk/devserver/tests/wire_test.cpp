// Reading requests off the wire: header names and the tokens the server looks for match in any
// letter case, and nothing near them does.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/buffer.hpp>

#include "wire.hpp"

namespace {

// Feeds request texts to RequestParser without a socket and compares what it makes of them with
// tables of expected results. parse() offers the text until the parser is done, fails or takes
// nothing more, and gathers the outcome in a Parsed: the text the parser filled in, whether it
// finished, and the problem with its status. Rows that expect a problem are checked for that
// alone, since the remaining fields need not hold anything useful then.
struct Parsed {
  norve::devserver::RequestText text;
  bool done = false;
  bool continues = false;
  std::string problem;
  int status = 0;
};

Parsed parse(const std::string& request) {
  Parsed out;
  // The parser is given out.text to fill, so out has to outlive it.
  norve::devserver::RequestParser parser(out.text, 8 << 10, 4 << 10, 1 << 20);
  boost::beast::error_code ec;
  std::size_t at = 0;
  // put returns how many bytes it used, and the rest is offered again from there. Taking none
  // without an error means that the parser needs more input than the text has; without the break
  // below the loop would not end.
  while (!parser.is_done() && !ec && at < request.size()) {
    std::size_t used =
        parser.put(boost::asio::buffer(request.data() + at, request.size() - at), ec);
    if (used == 0 && !ec) break;
    at += used;
  }
  out.done = parser.is_done() && !ec;
  out.continues = parser.expectsContinue();
  // problem() is null when nothing went wrong, and a std::string must not be made from null.
  if (parser.problem()) out.problem = parser.problem();
  out.status = parser.problem() ? parser.problemStatus() : 0;
  return out;
}

TEST(Wire, NamesAndTokensInAnyLetterCase) {
  const std::string start = "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // body is what goes over the wire and decoded what the parser must hand on:
  // "2\r\n[]\r\n0\r\n\r\n" is one chunk of two bytes and the closing chunk, so "[]" remains. The
  // near misses, such as chunkedx and 100-continuee, differ by one character from a token that
  // counts.
  const struct {
    const char* name;
    std::string headers;  // after Host, before the blank line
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
    Parsed p = parse(start + c.headers + "\r\n" + c.body);
    EXPECT_EQ(p.problem, c.problem);
    if (!c.problem.empty()) continue;
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.text.agentId, c.agent);
    EXPECT_EQ(p.text.body, c.decoded);
    EXPECT_EQ(p.continues, c.continues);
  }
}

// The target the service sees, and the host the request is for (RFC 9112 3.2).
TEST(Wire, TargetsAndHosts) {
  const struct {
    const char* name;
    std::string request;
    std::string target, host;  // host "-": none
    int status;                // of the problem; 0: none
  } cases[] = {
      {"origin form", "GET /v1/stats?x=1 HTTP/1.1\r\nHost: LocalHost:3000\r\n", "/v1/stats?x=1",
       "localhost", 0},
      {"absolute form", "GET http://127.0.0.1:3000/v1/pairs?q=a HTTP/1.1\r\nHost: x\r\n",
       "/v1/pairs?q=a", "127.0.0.1", 0},
      {"absolute form, no path", "GET https://[::1]:3000 HTTP/1.1\r\nHost: x\r\n", "/", "::1", 0},
      {"absolute form, query without path", "GET http://h?q HTTP/1.1\r\nHost: x\r\n", "/?q", "h",
       0},
      {"absolute form, empty host", "GET http:///v1/stats HTTP/1.1\r\nHost: x\r\n", "", "-", 400},
      {"absolute form, bad host", "GET http://a,b/ HTTP/1.1\r\nHost: x\r\n", "", "-", 400},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", "*", "x", 0},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n", "", "-", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n", "/", "-", 0},
      {"Host empty", "GET / HTTP/1.1\r\nHost:\r\n", "/", "", 0},
      {"Host with a tab inside", "GET / HTTP/1.1\r\nHost: a\tb\r\n", "", "-", 400},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: u@h\r\n", "", "-", 400},
      {"target over its limit", "GET /" + std::string(4 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n",
       "", "-", 414},
      {"many small fields over the header limit",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string many;
             for (int i = 0; i < 1000; ++i) many += "X-A: b\r\n";
             return many;
           }(),
       "", "-", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows end after their last header line; the blank line that closes the header is added
    // here.
    Parsed p = parse(c.request + "\r\n");
    EXPECT_EQ(p.status, c.status) << p.problem;
    // Rows with a problem leave target and host unchecked, so the "" and "-" in them are mere
    // fillers.
    if (c.status != 0) continue;
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.text.target, c.target);
    EXPECT_EQ(p.text.host ? p.text.host->host : "-", c.host);
  }
}

}  // namespace
