// Reading replies into records: unknown members, nulls, wrong kinds, integers, trailing text.
#include <gtest/gtest.h>

#include <cmath>

#include "norve/json.hpp"

namespace {

TEST(JsonReader, GoodRepliesFillTheRecord) {
  norve::SkepticResult r;
  ASSERT_TRUE(norve::FromJSON(
      R"({"subject":"s","predicate":"p","status":"Contested","conflict_score":0.9,"extra":[1,{}],
          "claims":[{"value":{"type":"Text","value":"x"},"weight_share":0.5,"assertion_count":3,
                     "representative_hash":"r","source":{"source_hash":"h"},
                     "supporting_agents":[{"agent_id":"a","trust_score":1}]},
                    {"value":{"type":"Dose","value":{"mg":2,"n":[1,null]}},"source":null}],
          "candidates_count":-2,"computed_at":18446744073709551615,"lens_name":"L"})",
      r));
  EXPECT_EQ(r.Status, "Contested");
  ASSERT_EQ(r.Claims.size(), 2u);
  EXPECT_EQ(r.Claims[0].AssertionCount, 3u);
  EXPECT_FALSE(r.Claims[0].Source.VisualHash.has_value());
  EXPECT_EQ(r.Claims[0].SupportingAgents[0].TrustScore, 1.0);
  EXPECT_EQ(r.CandidatesCount, -2);
  EXPECT_EQ(r.ComputedAt, 18446744073709551615u);
  // Numbers inside free values are 64-bit floats, nulls stay null.
  const norve::Value& v = r.Claims[1].Value.Value;
  EXPECT_TRUE(v["mg"].is_number_float());
  EXPECT_TRUE(v["n"][1].is_null());
  EXPECT_EQ(*norve::ToJSON(v), R"({"mg":2,"n":[1,null]})");
}

TEST(JsonReader, NullOrMissingLeavesZeroValues) {
  const char* replies[] = {"{}", "null", R"({"claims":null,"status":null,"computed_at":null})",
                           " {\n} "};
  for (const char* text : replies) {
    norve::SkepticResult r;
    ASSERT_TRUE(norve::FromJSON(text, r)) << text;
    EXPECT_EQ(r, norve::SkepticResult{}) << text;
  }
  norve::Assertion a;
  ASSERT_TRUE(norve::FromJSON(R"({"object":{"type":"T","value":null},"parent_hash":null})", a));
  EXPECT_TRUE(a.Object.Value.is_null());
  EXPECT_FALSE(a.ParentHash.has_value());
}

TEST(JsonReader, BadRepliesFailTheWholeRead) {
  const char* replies[] = {
      "",
      "   ",
      "{} x",
      "{}{}",
      "[]",
      "\"text\"",
      "{",
      R"({"status":1})",
      R"({"conflict_score":"0.5"})",
      R"({"claims":{}})",
      R"({"claims":[1]})",
      R"({"claims":[{"assertion_count":-1}]})",
      R"({"claims":[{"assertion_count":1.5}]})",
      R"({"claims":[{"assertion_count":3.0}]})",
      R"({"claims":[{"assertion_count":1e2}]})",
      R"({"claims":[{"assertion_count":4294967296}]})",
      R"({"claims":[{"source":"h"}]})",
      R"({"candidates_count":9223372036854775808})",
      R"({"computed_at":-1})",
      R"({"computed_at":18446744073709551616})",
      R"({"claims":[{"value":{"type":5}}]})",
      R"({"lens_name":true})",
  };
  for (const char* text : replies) {
    norve::SkepticResult r;
    EXPECT_FALSE(norve::FromJSON(text, r)) << text;
  }
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"claims":[{"value":{"type":"T","value":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}}]}";
  norve::SkepticResult r;
  EXPECT_FALSE(norve::FromJSON(deep, r));
}

TEST(JsonReader, AssertionRoundTripsThroughTheTextForm) {
  norve::Assertion a = norve::NewAssertion("s\n<&>", "p").WithText("é").Build();
  a.Object.Value = norve::Value::parse(R"({"k":[1.5,"x",false]})");
  a.Signatures = {{"a", "b", 42}};
  a.SourceHash = std::string(64, 'F');
  a.VisualHash = "0123456789abcdef";
  a.Vector = {0.25f, -1.0f};
  auto text = norve::ToJSON(a);
  ASSERT_TRUE(text);
  norve::Assertion back;
  ASSERT_TRUE(norve::FromJSON(*text, back)) << *text;
  EXPECT_EQ(back, a);
  EXPECT_EQ(*norve::ToJSON(back), *text);

  norve::Assertion bad;
  EXPECT_FALSE(norve::FromJSON(R"({"vector":[1e300]})", bad));
  EXPECT_FALSE(norve::FromJSON(R"({"signatures":[{"timestamp":-5}]})", bad));
}

}  // namespace

namespace {

// Found by fuzzing: "-0" must read back as the negative zero the writer wrote it for.
TEST(JsonReader, NegativeZeroReadsBackAsWritten) {
  norve::SkepticResult r;
  ASSERT_TRUE(norve::FromJSON(
      R"({"conflict_score":-0,"claims":[{"value":{"type":"T","value":[-0,0,-0.0]}}],"candidates_count":-0})",
      r));
  EXPECT_TRUE(std::signbit(r.ConflictScore));
  EXPECT_EQ(r.CandidatesCount, 0);
  EXPECT_EQ(*norve::ToJSON(r.Claims[0].Value.Value), "[-0,0,-0]");
}

}  // namespace
