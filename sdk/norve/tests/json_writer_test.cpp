// The JSON text form: escapes, numbers and record layout, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_writer.hpp"
#include "norve/json.hpp"

namespace {

using norve::Value;

// The streamed r.error() runs only when the check fails, which matters because error() on a value
// result aborts the program. A failed conversion is recorded and yields an empty string, so the
// caller's own comparison then fails too.
std::string written(const Value& v) {
  auto r = norve::ToJSON(v);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"é€😀", "\"é€😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each bad byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(Value(c.in)), c.out) << "input bytes: " << c.in;
}

// Plain form runs from 1e-6 up to below 1e21; 1e-7 and 1e21 switch to an exponent, which has a
// plus sign when positive and no zero padding. The sign of negative zero is kept.
TEST(JsonWriter, Float64ShortestWithPlainOrExponentForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.85, "0.85"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-5, "0.000015"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e-300, "-1e-300"},
  };
  for (const auto& c : cases) {
    auto r = norve::ToJSON(c.in);
    // This must be an assertion that returns, since dereferencing an error result on the next line
    // would abort every remaining test.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
  }
}

TEST(JsonWriter, Float32JudgedAtSinglePrecision) {
  norve::Assertion a;
  a.Object.Type = "T";
  // Widened to double, 0.1f is 0.10000000149011612, so "0.1" comes out only if the shortest digits
  // are sought at float precision.
  a.Vector = {0.1f, 1.0f, -0.0f, 1e-7f, 1e21f, 3.4028235e38f, 16777216.0f};
  auto body = norve::ToJSON(a);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("vector":[0.1,1,-0,1e-7,1e+21,3.4028235e+38,16777216])"),
            std::string::npos)
      << *body;
}

TEST(JsonWriter, NaNAndInfinitiesFail) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    EXPECT_FALSE(norve::ToJSON(d));
    // The failure has to travel out of a nested element, and below out of a record member, instead
    // of leaving partial text.
    EXPECT_FALSE(norve::ToJSON(Value::array({1, d})));
    norve::Assertion a;
    a.Confidence = d;
    EXPECT_FALSE(norve::ToJSON(a));
  }
  norve::Assertion v;
  v.Vector = {1.0f, std::numeric_limits<float>::infinity()};
  auto r = norve::ToJSON(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported value: +Inf");
}

TEST(JsonWriter, ValuesCompactWithSortedKeysAndIntegersPlain) {
  // Keys sort by their bytes: the empty key first, "B" (0x42) before "z" (0x7a), and "é", whose
  // first byte is 0xc3, after "b".
  Value v = Value::parse(R"({"b":[1,2.5,true,null],"a":{"z":"x","B":{}},"":[],"é":1})");
  EXPECT_EQ(written(v), R"({"":[],"a":{"B":{},"z":"x"},"b":[1,2.5,true,null],"é":1})");
  // This is -(2^53 + 1), which a double cannot hold; a detour through double would print a last
  // digit of 2. The next value, 2^64 - 1, does not fit a signed 64-bit integer either.
  EXPECT_EQ(written(Value(std::int64_t{-9007199254740993})), "-9007199254740993");
  EXPECT_EQ(written(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(written(Value(3.0)), "3");
  EXPECT_EQ(written(Value()), "null");
}

TEST(JsonWriter, DeepNestingKeepsCommasRight) {
  // More levels than fit in one machine word of bookkeeping.
  Value v = 1;
  // Each pass wraps the previous value as a first element: [1,0], then [[1,0],1]. After each inner
  // array closes, the writer must still know that the outer one needs a comma.
  for (int i = 0; i < 100; ++i) v = Value::array({v, i});
  std::string text = written(v);
  EXPECT_EQ(Value::parse(text), v);
}

TEST(JsonWriter, AssertionMembersInOrderWithOmissions) {
  norve::Assertion a = norve::NewAssertion("s", "p")
                           .WithText("x")
                           .WithConfidence(0.85)
                           .WithSourceHash(std::string(64, 'a'))
                           .Build();
  a.Signatures.push_back({"ag", "sig", 17});
  EXPECT_EQ(
      *norve::ToJSON(a),
      R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"x"},)"
      R"("confidence":0.85,"signatures":[{"agent_id":"ag","signature":"sig","timestamp":17}],)"
      R"("source_hash":")" +
          std::string(64, 'a') + R"("})");

  // An emptied list is still written as [], unlike the unset optional members, which are left out.
  a.Signatures.clear();
  // Set but empty differs from unset: this gives "parent_hash":"", while the first text had no
  // such member.
  a.ParentHash = "";
  a.SourceClass = "Clinical";
  a.VisualHash = "v";
  a.Epoch = "e";
  a.Lifecycle = "Approved";
  a.Vector = {0.5f};
  EXPECT_EQ(
      *norve::ToJSON(a),
      R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"x"},)"
      R"("confidence":0.85,"signatures":[],"parent_hash":"","source_hash":")" +
          std::string(64, 'a') +
          R"(","source_class":"Clinical","visual_hash":"v","epoch":"e","lifecycle":"Approved",)"
          R"("vector":[0.5]})");
}

TEST(JsonWriter, SkepticResultRoundTrips) {
  norve::SkepticResult r;
  r.Subject = "s";
  r.Status = "Agreed";
  r.ConflictScore = 0.25;
  r.CandidatesCount = -3;
  r.ComputedAt = 1700000000123u;
  norve::ClaimSummary c;
  c.Value = {"Text", "x"};
  c.WeightShare = 0.5;
  c.AssertionCount = 4;
  c.Source.SourceHash = "h";
  c.Source.VisualHash = "v";
  c.SupportingAgents = {{"a1", 0.5}};
  r.Claims = {c, c};
  // Only the first claim keeps its visual hash, so the name may occur once in the text; the last
  // check searches again from one past the first hit.
  r.Claims[1].Source.VisualHash.reset();
  auto text = norve::ToJSON(r);
  ASSERT_TRUE(text);
  norve::SkepticResult back;
  ASSERT_TRUE(norve::FromJSON(*text, back));
  EXPECT_EQ(back, r);
  EXPECT_EQ(text->find("\"visual_hash\"", text->find("\"visual_hash\"") + 1), std::string::npos);
}

}  // namespace
