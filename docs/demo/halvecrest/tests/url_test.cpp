/*
 * Checks path cleaning, percent-decoding, escaping and query lookup against exact expected
 * results, with failed decoding and a missing parameter both expected as nullopt.
 */
#include "url.hpp"

#include <gtest/gtest.h>

namespace halvecrest {
namespace {

// A trailing slash survives cleaning, but a final "." leaves none: "/a/..b/." gives "/a/..b".
// Climbing stops at the root, and names such as "..." are ordinary segments.
TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/api/user", "/api/user"},
      {"/api//user", "/api/user"},
      {"//api///user", "/api/user"},
      {"/api/./user", "/api/user"},
      {"/api/x/../user", "/api/user"},
      {"/../api/user", "/api/user"},
      {"/api/user/", "/api/user/"},
      {"/api//user//", "/api/user/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/", "/"},
      {"//", "/"},
      {"", "/"},
      {"api/user", "/api/user"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(DecodeAndEscapePath, RoundTripAndMalformedEscapes) {
  EXPECT_EQ(DecodePath("/api/%75ser"), "/api/user");
  // A plus stays a plus in a path, though a query value turns it into a space.
  EXPECT_EQ(DecodePath("/a+b%2Fc"), "/a+b/c");
  EXPECT_EQ(DecodePath("/%zz"), std::nullopt);
  EXPECT_EQ(DecodePath("/%4"), std::nullopt);
  EXPECT_EQ(DecodePath("/%"), std::nullopt);
  // Escaping works on UTF-8 bytes, so "ü" becomes %C3%BC.
  EXPECT_EQ(EscapePath("/a b/ü?#%/$&+,:;=@-_.~"), "/a%20b/%C3%BC%3F%23%25/$&+,:;=@-_.~");
}

TEST(QueryValue, Table) {
  struct Case {
    std::string_view query;
    // An empty string means the name is present without a value; nullopt means no usable pair has
    // it. The first usable pair wins.
    std::optional<std::string> value;
  } cases[] = {
      {"url=http://x", "http://x"},
      {"a=1&url=http%3A%2F%2Fx%2Fp%3Fq%3D1&url=second", "http://x/p?q=1"},
      {"url=a+b", "a b"},
      {"url=", ""},
      {"url", ""},
      {"", std::nullopt},
      {"urls=x&URL=y", std::nullopt},
      {"url=%zz&url=ok", "ok"},  // a malformed pair is skipped
      {"url=x;y&url=ok", "ok"},  // so is one with ';'
      {"u%72l=encoded-key", "encoded-key"},
      {"&&url=x&", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, "url"), c.value) << c.query;
}

}  // namespace
}  // namespace halvecrest
