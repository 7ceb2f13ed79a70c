#include "wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <vector>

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

namespace halvecrest {
namespace {

enum class Outcome { kMore, kDone, kRefused };

struct Read {
  Outcome outcome = Outcome::kMore;
  std::size_t used = 0;  // kDone: the body's bytes
};

Read ReadChunked(std::string_view body, const ChunkedBody::Limits& limits = {}) {
  ChunkedBody reader(limits);
  Read read;
  read.used = reader.Feed(body.data(), body.size());
  read.outcome = reader.Done()      ? Outcome::kDone
                 : reader.Refusal() ? Outcome::kRefused
                                    : Outcome::kMore;
  return read;
}

// The same body as Boost.Beast's parser reads it, behind a chunked request head.
Read ReadChunkedWithBeast(std::string_view body) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string all = head + std::string(body);
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 30);
  parser.body_limit(1 << 30);
  parser.eager(true);
  std::size_t used = 0;
  for (;;) {
    boost::beast::error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(all.data() + used, all.size() - used), ec);
    used += n;
    if (parser.is_done()) return {Outcome::kDone, used - head.size()};
    if (ec == http::error::need_more) return {Outcome::kMore, 0};
    if (ec) return {Outcome::kRefused, 0};
    if (n == 0) return {Outcome::kMore, 0};
  }
}

std::string Pick(std::mt19937& random, const std::vector<std::string>& pieces, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += pieces[random() % pieces.size()];
  return out;
}

// Chunked bodies near the grammar: mostly well formed, with odd extensions, line ends, sizes
// and trailer lines mixed in, then now and then one byte changed.
std::string RandomChunked(std::mt19937& random) {
  static const std::vector<std::string> kExtension = {";", ";",  " ",    "\t",  "a",         "B",
                                                      "=", "\"", "\\",   "x y", "\x01",      "\xe9",
                                                      "(", ",",  "\x7f", "!#",  "\"q\\\"r\""};
  static const std::vector<std::string> kLineEnd = {"\r\n", "\r\n", "\r\n", "\r\n", "\r\n",  "\r\n",
                                                    "\r\n", "\r\n", "\r\n", "\r\n", "\r\n",  "\r\n",
                                                    "\r\n", "\r\n", "\n",   "\r",   "\r\r\n"};
  static const std::vector<std::string> kBlanks = {"", "", "", " ", "\t", " \t "};
  static const std::vector<std::string> kWord = {"a", "Ext", "!#$%&'*+-.^_`|~", "9"};
  static const std::vector<std::string> kQuoted = {"\"\"", "\"q r\"", "\"\\\"\"", "\"\xe9\\\t\"",
                                                   "\"a;b=c\""};
  // Mostly extensions of the grammar, now and then loose pieces.
  auto extension = [&] {
    if (random() % 4 == 0) return Pick(random, kExtension, 1 + static_cast<int>(random() % 5));
    std::string out;
    for (int n = 1 + static_cast<int>(random() % 2); n > 0; --n) {
      out += Pick(random, kBlanks, 1) + ";" + Pick(random, kBlanks, 1) + Pick(random, kWord, 1);
      if (random() % 2) {
        out += Pick(random, kBlanks, 1) + "=" + Pick(random, kBlanks, 1) +
               (random() % 2 ? Pick(random, kWord, 1) : Pick(random, kQuoted, 1));
      }
    }
    return out;
  };
  static const std::vector<std::string> kName = {"X-A", "X-A", "b", "b", "!~", "", "x y", "\xe9"};
  static const std::vector<std::string> kColon = {":", ":", ":", ":", ":", ":", "", " :"};
  static const std::vector<std::string> kValue = {
      " ", "v", "v", "\t", "\xe9", "a b", "\"", "v", std::string(1, '\0'), "\x7f", "\x01"};
  static const char kHexDigits[] = "0123456789abcdefABCDEF";
  std::string out;
  const int chunks = static_cast<int>(random() % 3);
  for (int i = 0; i < chunks; ++i) {
    std::size_t size = 1 + random() % 20;
    char hex[8];
    std::snprintf(hex, sizeof hex, random() % 2 ? "%zx" : "%zX", size);
    if (random() % 4 == 0) out += "00";
    out += hex;
    if (random() % 3 == 0) out += extension();
    out += Pick(random, kLineEnd, 1);
    std::size_t data = size;
    if (random() % 10 == 0) data += random() % 2 ? 1 : -1;
    out.append(data, kHexDigits[random() % 22]);
    out += Pick(random, kLineEnd, 1);
  }
  out += random() % 3 ? "0" : "000";
  if (random() % 3 == 0) out += extension();
  out += Pick(random, kLineEnd, 1);
  const int fields = static_cast<int>(random() % 3);
  for (int i = 0; i < fields; ++i) {
    out += Pick(random, kName, 1) + Pick(random, kColon, 1) +
           Pick(random, kValue, static_cast<int>(random() % 4)) + Pick(random, kLineEnd, 1);
  }
  out += Pick(random, kLineEnd, 1);
  if (random() % 5 == 0) {
    static const char kOdd[] = "\r\n \t;=\"\\0aG:\x01";
    out[random() % out.size()] = kOdd[random() % (sizeof kOdd - 1)];
  }
  return out + "GET";
}

// A folded line, which Beast joins to the trailer field before and this reader refuses, as the
// head's own rules do. (Chunk data here is hex digits, so a blank after a CRLF starts a line.)
bool HasFoldedLine(std::string_view body) {
  return body.find("\r\n ") != std::string_view::npos ||
         body.find("\r\n\t") != std::string_view::npos;
}

// A quoted string holding a control byte, CR and LF included: Beast takes any byte up to the
// closing quote (and waits for it past the line's end), where RFC 9110's qdtext has no CTL.
bool HasControlByteInQuotes(std::string_view body) {
  bool inside = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (inside && ((c < 0x20 && c != '\t') || c == 0x7f)) return true;
    if (c == '"') {
      inside = !inside;
    } else if (inside && c == '\\' && i + 1 < body.size()) {
      auto next = static_cast<unsigned char>(body[++i]);
      if ((next < 0x20 && next != '\t') || next == 0x7f) return true;
    }
  }
  return false;
}

// A second reading of the grammar: Beast's parser, on bodies within its limits and this one's.
// Where Beast is laxer than RFC 9112 (folded trailer lines, control bytes in quoted extension
// values), this reader refuses and the case is left out.
TEST(ChunkedBody, AgreesWithBeastOnRandomBodies) {
  std::mt19937 random(2027);
  int done = 0, refused = 0, compared = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::string body = RandomChunked(random);
    Read ours = ReadChunked(body);
    Read beast = ReadChunkedWithBeast(body);
    // Beast judges the trailer section once it has all of it, this reader byte by byte: given
    // the section's end, Beast must refuse it too.
    if (ours.outcome == Outcome::kRefused && beast.outcome == Outcome::kMore) {
      beast = ReadChunkedWithBeast(body + "\r\n\r\n");
    }
    if (ours.outcome == Outcome::kRefused && beast.outcome != Outcome::kRefused &&
        (HasFoldedLine(body) || HasControlByteInQuotes(body))) {
      continue;
    }
    ++compared;
    std::string shown;
    for (unsigned char c : body) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
      shown += escaped;
    }
    ASSERT_EQ(static_cast<int>(ours.outcome), static_cast<int>(beast.outcome)) << shown;
    if (ours.outcome == Outcome::kDone) {
      EXPECT_EQ(ours.used, beast.used) << shown;
    }
    done += ours.outcome == Outcome::kDone ? 1 : 0;
    refused += ours.outcome == Outcome::kRefused ? 1 : 0;
  }
  EXPECT_GT(done, 5000) << "the bodies should include whole ones";
  EXPECT_GT(refused, 5000) << "and refused ones";
  std::printf("[ figures  ] %d bodies compared: %d whole, %d refused\n", compared, done, refused);
}

// Whatever the pieces the bytes come in, the reader ends in the same place.
TEST(ChunkedBody, ByteByByteIsTheSameAsWhole) {
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string body = RandomChunked(random);
    Read whole = ReadChunked(body);
    ChunkedBody reader({});
    std::size_t used = 0;
    while (used < body.size() && !reader.Done() && !reader.Refusal()) {
      std::size_t piece = std::min<std::size_t>(1 + random() % 3, body.size() - used);
      used += reader.Feed(body.data() + used, piece);
    }
    EXPECT_EQ(reader.Done(), whole.outcome == Outcome::kDone) << body;
    EXPECT_EQ(reader.Refusal().has_value(), whole.outcome == Outcome::kRefused) << body;
    if (reader.Done()) {
      EXPECT_EQ(used, whole.used);
    }
  }
}

TEST(ChunkedBody, BoundsAreExact) {
  const ChunkedBody::Limits limits{
      .body_limit = 100, .line_limit = 20, .trailer_limit = 32, .field_limit = 2};
  struct Case {
    std::string name;
    std::string body;
    Outcome outcome;
    std::optional<http::status> refusal;
  } cases[] = {
      {"line at the bound", "1;e=" + std::string(14, 'a') + "\r\nx\r\n0\r\n\r\n", Outcome::kDone,
       std::nullopt},
      {"line a byte over", "1;e=" + std::string(15, 'a') + "\r\nx\r\n0\r\n\r\n", Outcome::kRefused,
       http::status::bad_request},
      {"line over before its end", "1;e=" + std::string(17, 'a'), Outcome::kRefused,
       http::status::bad_request},
      {"line under the bound, waiting", "1;e=" + std::string(15, 'a'), Outcome::kMore,
       std::nullopt},
      {"trailer at the bound", "0\r\nX: " + std::string(25, 'v') + "\r\n\r\n", Outcome::kDone,
       std::nullopt},
      {"trailer a byte over", "0\r\nX: " + std::string(26, 'v') + "\r\n\r\n", Outcome::kRefused,
       http::status::bad_request},
      {"two trailer fields", "0\r\nA: 1\r\nB: 2\r\n\r\n", Outcome::kDone, std::nullopt},
      {"three trailer fields", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", Outcome::kRefused,
       http::status::bad_request},
      {"body at the limit", "64\r\n" + std::string(100, 'd') + "\r\n0\r\n\r\n", Outcome::kDone,
       std::nullopt},
      {"body over the limit in two chunks", "32\r\n" + std::string(50, 'd') + "\r\n33\r\n",
       Outcome::kRefused, http::status::payload_too_large},
      {"size past 64 bits", "10000000000000000", Outcome::kRefused, http::status::bad_request},
      {"largest size, past the limit", "ffffffffffffffff\r\n", Outcome::kRefused,
       http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedBody reader(limits);
    std::size_t used = reader.Feed(c.body.data(), c.body.size());
    EXPECT_EQ(reader.Done(), c.outcome == Outcome::kDone);
    EXPECT_EQ(reader.Refusal(), c.refusal);
    if (c.outcome != Outcome::kRefused) {
      EXPECT_EQ(used, c.body.size());
    }
  }
}

// RFC 9112 section 9.6: "close" wins wherever it stands; "keep-alive" matters to HTTP/1.0 only.
TEST(KeepsAlive, CloseWins) {
  struct Case {
    unsigned version;
    std::vector<std::pair<http::field, std::string>> fields;
    bool kept;
  } cases[] = {
      {11, {}, true},
      {10, {}, false},
      {10, {{http::field::connection, "keep-alive"}}, true},
      {10, {{http::field::connection, "Keep-Alive, close"}}, false},
      {10, {{http::field::connection, "keep-alive"}, {http::field::connection, "close"}}, false},
      {10, {{http::field::connection, "close"}, {http::field::connection, "keep-alive"}}, false},
      {11, {{http::field::connection, " ,x, CLOSE ,"}}, false},
      {11, {{http::field::connection, "closed"}}, true},
      {10, {{http::field::connection, "keep-alived"}}, false},
      {10, {{http::field::proxy_connection, "keep-alive"}}, true},
      {11, {{http::field::proxy_connection, "close"}}, false},
      {10, {{http::field::keep_alive, "timeout=5"}}, false},
  };
  for (const auto& c : cases) {
    Request request;
    request.version(c.version);
    std::string shown = std::to_string(c.version);
    for (const auto& [name, value] : c.fields) {
      request.insert(name, value);
      shown += " | " + value;
    }
    EXPECT_EQ(KeepsAlive(request), c.kept) << shown;
  }
}

}  // namespace
}  // namespace halvecrest
