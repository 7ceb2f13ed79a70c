// What the server checks of a request before it routes it, and what it keeps of it: the host it
// is for (against Boost.URL's reading of the same text), the bearer token, and the ring of
// recent exchanges (read back with nlohmann::json).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL built into this test only
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "host.hpp"
#include "request_log.hpp"

namespace {

using norve::devserver::Authority;
using norve::devserver::BearerToken;
using norve::devserver::HostCheck;
using norve::devserver::ParseAuthority;
using norve::devserver::RequestLog;
namespace ip = boost::asio::ip;

// The cast to `unsigned char` is needed because `std::tolower` is undefined for the negative
// values a plain `char` may hold, such as the bytes of "é".
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Boost.URL's verdict, narrowed as the server narrows RFC 3986: no user information, no
// IPvFuture, no comma, and no zone in an IPv6 literal.
std::optional<std::string> boostHost(const std::string& text) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  if (parsed->host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  // `encoded_host` leaves percent escapes as they were written, so "ex%41mple.com" is compared
  // with its escape still in place and not as "example.com".
  std::string host(parsed->encoded_host());
  if (host.find(',') != std::string::npos) return std::nullopt;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    if (host.find('%') != std::string::npos) return std::nullopt;
    // The brackets are cut off and the address is printed anew, so different spellings compare
    // equal: "[0:0::1]" becomes "0:0::1" and then "::1". A '%' has to be turned away before this
    // step, since a zone would otherwise reach the address parser.
    return ip::make_address_v6(host.substr(1, host.size() - 2)).to_string();
  }
  host = lower(host);
  // One root dot is dropped: "example.com." becomes "example.com". A lone "." keeps its dot
  // because of the size test, and "a.." stays whole because the character before the last is a dot
  // too.
  if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.') host.pop_back();
  return host;
}

TEST(Gate, AuthorityAgreesWithBoostUrl) {
  const std::string cases[] = {
      "localhost",
      "LocalHost:3000",
      "127.0.0.1:0",
      "[::1]:3000",
      "[::1]",
      "[0:0::1]",
      "a b",
      "x, y",
      "x,y",
      "",
      ":80",
      "host:",
      "host:8x",
      "host:80:80",
      "[::1",
      "::1",
      "[v1.x]",
      "[fe80::1%25eth0]",
      "u@host",
      "ex%41mple.com",
      "ex%4",
      "ex%zz.com",
      "example.com.",
      ".",
      "a_b~c!$&'()*+;=",
      "h\tx",
      "h/x",
      "h?x",
      "[::ffff:127.0.0.1]",
      "[1:2:3:4:5:6:7:8:9]",
      "999.1.1.1",
      "é.example",
  };
  for (const auto& text : cases) {
    auto mine = ParseAuthority(text);
    auto theirs = boostHost(text);
    EXPECT_EQ(mine.has_value(), theirs.has_value()) << '"' << text << '"';
    // `EXPECT_EQ` lets the loop go on after a disagreement, so both results must be tested before
    // either is dereferenced. The random loop below uses `ASSERT_EQ`, which leaves the test at
    // once, and there testing `mine` is enough.
    if (mine && theirs) {
      EXPECT_EQ(mine->host, *theirs) << text;
    }
  }
  // Random texts over the characters that matter.
  const std::string alphabet = "aZ09-._~!$&'()*+;=,%:[]@ /x.F1";
  // With a fixed seed `std::mt19937` gives the same numbers on every standard library, so a text
  // that fails once fails on each run.
  std::mt19937 rng(2027);
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // Lengths run from 0 to 9, so the empty text comes up as well.
    for (std::size_t n = rng() % 10; n > 0; --n) text += alphabet[rng() % alphabet.size()];
    // Random characters seldom form an IPv6 literal, so about a quarter of the texts are given the
    // start of one: "[::" followed by a drawn "1]" makes "[::1]".
    if (rng() % 4 == 0) text.insert(0, rng() % 2 ? "[::" : "[1::f");
    auto mine = ParseAuthority(text);
    auto theirs = boostHost(text);
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << '"' << text << '"';
    if (mine) {
      ++accepted;
      ASSERT_EQ(mine->host, *theirs) << text;
    }
  }
  EXPECT_GT(accepted, 5000);  // the comparison covered both verdicts
}

TEST(Gate, HostsAnswered) {
  const auto local = ip::make_address("192.168.7.7");
  const HostCheck loopbackOnly("127.0.0.1", {"127.0.0.1"}, {"dev.example"});
  const HostCheck everyInterface("", {"::"}, {});
  const HostCheck byName("devbox.lan", {"10.1.2.3"}, {});
  const struct {
    const char* name;
    // A reference to one of the three checks above, which must therefore be declared before this
    // table and outlive it.
    const HostCheck& check;
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", loopbackOnly, "localhost:3000", true},
      {"localhost in capitals, with a root dot", loopbackOnly, "LOCALHOST.", true},
      {"a loopback address", loopbackOnly, "127.0.0.1:3000", true},
      {"another loopback address", loopbackOnly, "127.1.2.3", true},
      {"IPv6 loopback", loopbackOnly, "[::1]:3000", true},
      {"IPv4-mapped loopback", loopbackOnly, "[::ffff:127.0.0.1]", true},
      {"an added name", loopbackOnly, "Dev.Example:80", true},
      {"a foreign name", loopbackOnly, "rebind.attacker.example", false},
      {"a name under localhost's", loopbackOnly, "localhost.attacker.example", false},
      {"an added name's subdomain", loopbackOnly, "x.dev.example", false},
      {"the address the connection came in on", everyInterface, "192.168.7.7:3000", true},
      {"the same address, IPv4-mapped", everyInterface, "[::ffff:192.168.7.7]", true},
      {"another address of the machine's network", everyInterface, "192.168.7.8", false},
      {"the listen name", byName, "DEVBOX.lan:3000", true},
      {"the address bound", byName, "10.1.2.3", true},
      {"a short form of an address", loopbackOnly, "127.1", false},
      {"empty", loopbackOnly, "", false},
      {"percent-encoded localhost", loopbackOnly, "%6cocalhost", false},
  };
  for (const auto& c : cases) {
    auto host = ParseAuthority(c.host);
    // Each text here has to parse, even the empty one and "127.1", so that a refusal below is the
    // verdict of `Allows` and not of the parser.
    ASSERT_TRUE(host) << c.name;
    EXPECT_EQ(c.check.Allows(*host, local), c.allowed) << c.name;
  }
}

TEST(Gate, BearerToken) {
  // The newline that ends the text is not part of the token: the headers below match without it.
  auto token = BearerToken::FromText("s3cr3t-Token_~+/==\n");
  ASSERT_TRUE(token) << token.error().text();
  using V = BearerToken::Verdict;
  // `Missing` is for a header that offers no bearer token, `Wrong` for one that offers a different
  // one. The space decides: "Bearer" is `Missing`, "Bearer " is `Wrong`. Several spaces after the
  // scheme are accepted, but one after the token makes it `Wrong`.
  const struct {
    const char* header;
    V verdict;
  } cases[] = {
      {"", V::Missing},
      {"Bearer", V::Missing},
      {"Basic czNjcjN0LVRva2Vu", V::Missing},
      {"Bearers3cr3t-Token_~+/==", V::Missing},
      {"Bearer s3cr3t-Token_~+/==", V::Right},
      {"bEARER   s3cr3t-Token_~+/==", V::Right},
      {"Bearer s3cr3t-Token_~+/=", V::Wrong},
      {"Bearer s3cr3t-token_~+/==", V::Wrong},
      {"Bearer s3cr3t-Token_~+/== ", V::Wrong},
      {"Bearer ", V::Wrong},
  };
  for (const auto& c : cases) EXPECT_EQ(token->Check(c.header), c.verdict) << c.header;

  // White space may end the text but not stand inside it, and '=' may only close a token: "a=b"
  // and "=abc" are refused while the "==" at the end of the token above is fine.
  for (const char* bad : {"", " \n", "two words", "a=b", "tok\nen", "=abc"})
    EXPECT_FALSE(BearerToken::FromText(bad)) << '"' << bad << '"';

  // From a file: errors name the file and never show what it holds.
  auto dir =
      std::filesystem::temp_directory_path() / ("devserver_token_" + std::to_string(::getpid()));
  // The process id in the directory's name keeps test programs running at the same time out of
  // each other's files.
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps "\r\n" exactly as given.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  auto fromFile = BearerToken::FromFile(write("good", "file-token\r\n"));
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_EQ(fromFile->Check("Bearer file-token"), V::Right);
  auto twoLines = BearerToken::FromFile(write("two", "hidden-part\nsecond line\n"));
  ASSERT_FALSE(twoLines);
  EXPECT_NE(twoLines.error().text().find((dir / "two").string()), std::string::npos);
  EXPECT_EQ(twoLines.error().text().find("hidden-part"), std::string::npos);
  // All 5000 characters are allowed in a token, so it is the length that gets this file refused.
  EXPECT_FALSE(BearerToken::FromFile(write("huge", std::string(5000, 'a'))));
  auto missing = BearerToken::FromFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("cannot read"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Gate, RequestLogKeepsTheLastExchanges) {
  RequestLog log;
  // `parse` throws on malformed JSON and on invalid UTF-8, so each read also checks that the log's
  // output is well formed.
  auto read = [&](std::uint64_t since) { return nlohmann::json::parse(log.JSON(since)); };
  EXPECT_EQ(read(0), nlohmann::json::parse(R"({"requests":[],"last":0})"));

  log.Record(1000, "POST", "/v1/assert", 401, "BAD_SIGNATURE", std::string(64, 'a'));
  log.Record(1001, "GET", "/v1/stats", 200, "", "");
  auto two = read(0);
  // Ids start at 1 and the newest exchange comes first, so index 0 is the second `Record`. Its
  // empty code and agent are written as null.
  ASSERT_EQ(two["requests"].size(), 2u);
  EXPECT_EQ(two["last"], 2);
  EXPECT_EQ(two["requests"][0], nlohmann::json::parse(R"({"id":2,"time":1001,"method":"GET",
      "path":"/v1/stats","status":200,"code":null,"agent":null})"));
  EXPECT_EQ(two["requests"][1]["code"], "BAD_SIGNATURE");
  EXPECT_EQ(two["requests"][1]["agent"], std::string(64, 'a'));
  // `since` is exclusive: 1 leaves only id 2, and 2 leaves nothing.
  EXPECT_EQ(read(1)["requests"].size(), 1u);
  EXPECT_EQ(read(2)["requests"].size(), 0u);
  EXPECT_EQ(read(99)["requests"].size(), 2u);  // from before a restart: everything kept

  // What a client sent is written as valid JSON whatever its bytes, and cut to size.
  log.Record(1002, "GET", std::string("/\"\\\x01\xff\xc3\xa9/") + std::string(400, 'p'), 404,
             "NOT_FOUND", "\xe2\x82");
  auto odd = read(2)["requests"][0];
  std::string path = odd["path"];
  // The byte 0xff is not valid UTF-8 and turns into the three bytes of U+FFFD, while the valid
  // pair c3 a9 is kept. The 8 bytes before the first 'p' thus become 10, and the eleventh is that
  // 'p'.
  EXPECT_EQ(path.substr(0, 11), "/\"\\\x01\xef\xbf\xbd\xc3\xa9/p");
  // The cut counts bytes as received, before any replacement: of the first `kPathBytes`, 8 grow to
  // 10 and the remaining `kPathBytes` - 8 are all 'p'.
  EXPECT_EQ(path.size(), 10 + RequestLog::kPathBytes - 8);
  // These two bytes begin a three-byte character that never ends, and each is replaced on its own.
  EXPECT_EQ(odd["agent"], "\xef\xbf\xbd\xef\xbf\xbd");

  // A ring: the oldest go.
  for (int i = 0; i < 500; ++i) log.Record(2000 + i, "GET", "/", 200, "", "");
  auto full = read(0);
  ASSERT_EQ(full["requests"].size(), RequestLog::kCapacity);
  // Ids go on counting when entries are pushed out: 3 earlier exchanges and 500 new ones make 503,
  // and the oldest one kept is 503 - `kCapacity` + 1.
  EXPECT_EQ(full["last"], 503);
  EXPECT_EQ(full["requests"][0]["id"], 503);
  EXPECT_EQ(full["requests"][RequestLog::kCapacity - 1]["id"], 503 - RequestLog::kCapacity + 1);
  EXPECT_EQ(read(500)["requests"].size(), 3u);
}

}  // namespace
