// Reading replies into records: unknown members, nulls, wrong kinds, integers, trailing text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stop_token>

#include "json_reader.hpp"
#include "norve/json.hpp"
#include "records.hpp"

namespace {

// One reply mixes an unknown member, an integer where a float is expected, a negative signed
// count, a null source and the largest uint64. The ASSERT checks come before the indexing, so a
// failed read or a short list ends the test instead of reaching past the end of Claims.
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
  // The first claim's source gives only source_hash, so the missing visual_hash must show as an
  // optional with no value, not as an optional holding an empty text.
  EXPECT_FALSE(r.Claims[0].Source.VisualHash.has_value());
  EXPECT_EQ(r.Claims[0].SupportingAgents[0].TrustScore, 1.0);
  EXPECT_EQ(r.CandidatesCount, -2);
  // This is 2^64 - 1, the top of the uint64 range. A reader that passed it through a double would
  // round it to 2^64, so the check proves that integers are read exactly.
  EXPECT_EQ(r.ComputedAt, 18446744073709551615u);
  // Numbers inside free values are 64-bit floats, nulls stay null.
  const norve::Value& v = r.Claims[1].Value.Value;
  // The reply writes mg as 2, with no fraction, yet it is held as a float. The writer still puts
  // it back as 2, not 2.0, which the comparison of the whole value below relies on.
  EXPECT_TRUE(v["mg"].is_number_float());
  EXPECT_TRUE(v["n"][1].is_null());
  EXPECT_EQ(*norve::ToJSON(v), R"({"mg":2,"n":[1,null]})");
}

TEST(JsonReader, NullOrMissingLeavesZeroValues) {
  // A top-level null counts as a good reply and fills nothing, just like an empty object. The last
  // text checks that whitespace around and inside the braces changes nothing.
  const char* replies[] = {"{}", "null", R"({"claims":null,"status":null,"computed_at":null})",
                           " {\n} "};
  for (const char* text : replies) {
    // Each text gets a fresh record, so the comparison with a default one shows that this read set
    // nothing.
    norve::SkepticResult r;
    ASSERT_TRUE(norve::FromJSON(text, r)) << text;
    EXPECT_EQ(r, norve::SkepticResult{}) << text;
  }
  norve::Assertion a;
  // Null means two things here: for the free value it is the value itself, kept as a JSON null,
  // while for parent_hash it leaves the optional without a value.
  ASSERT_TRUE(norve::FromJSON(R"({"object":{"type":"T","value":null},"parent_hash":null})", a));
  EXPECT_TRUE(a.Object.Value.is_null());
  EXPECT_FALSE(a.ParentHash.has_value());
}

TEST(JsonReader, BadRepliesFailTheWholeRead) {
  // Three integers sit one past their type's limit: 4294967296 is 2^32 for a uint32,
  // 9223372036854775808 is 2^63 for an int64, and 18446744073709551616 is 2^64 for a uint64. 3.0
  // and 1e2 are whole numbers but still fail, because an integer field takes no fraction or
  // exponent. The texts with spaces only, or with nothing at all, fail too, unlike null.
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
    // Only the failure is checked. Nothing here says what the record holds after a failed read, so
    // callers should not rely on its contents.
    EXPECT_FALSE(norve::FromJSON(text, r)) << text;
  }
}

// The body is taken by its length: anything after the top-level value, a zero byte included, fails.
TEST(JsonReader, TheWholeTextIsOneValue) {
  using namespace std::string_literals;
  // The texts are std::string, and those with a zero byte use the s suffix, because a plain
  // literal would be cut at its first zero byte and the case would test a shorter, valid text.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"status":"Agreed"})", true},
      {"\n\t {\"status\":\"Agreed\"} \r\n", true},
      {"{\"status\":\"Agreed\"}\0{\"status\":\"Contested\"}"s, false},
      {"{\"status\":\"Agreed\"}\0"s, false},
      {"{\"status\":\"Agreed\"}\0 junk"s, false},
      {"\0{\"status\":\"Agreed\"}"s, false},
      {"{\"status\":\"Agr\0eed\"}"s, false},  // a raw control byte inside a string
      {"{\"status\":\"Agreed\"} x", false},
      {"{\"status\":\"Agreed\"}}", false},
      {"{\"status\":\"Agreed\"},", false},
      {"null", true},
      {"null null", false},
      {"[[[[[[[[[[[[[[[[[", false},
      {R"({"x":[[[[[[)", false},
      {R"({"x":[[[[[[}})", false},
      {R"({"x":{"y":{"z":)", false},
      {R"({"x":{"y":{"z":1})", false},
      {R"({"status":"Agreed")", false},
      {R"({"status":"Agreed"]})", false},
      {R"({"x":]})", false},
      {"nul", false},
      {"", false},
      {"\0"s, false},
  };
  for (const auto& c : cases) {
    norve::SkepticResult r;
    auto ok = norve::FromJSON(c.text, r);
    // PrintToString shows zero and control bytes as escapes, so a failing case can be told apart
    // from its neighbours in the log.
    EXPECT_EQ(static_cast<bool>(ok), c.reads) << testing::PrintToString(c.text);
    // The text null reads well but leaves Status empty, so the status is compared only for texts
    // that contain Agreed.
    if (ok && !c.text.empty() && c.text.find("Agreed") != std::string::npos) {
      EXPECT_EQ(r.Status, "Agreed");
    }
  }
}

// Text after a whole top-level value is named as such, and an unclosed one as unclosed, whatever
// brackets and strings they hold.
TEST(JsonReader, TrailingTextAndUnclosedTextAreToldApart) {
  using namespace std::string_literals;
  const std::string after = "json: invalid character after top-level value";
  // In the case with the escaped quote, the brace, quote and brace all belong to the status text,
  // so the object closes at the brace after it and the lone brace that follows is trailing. In the
  // last case the closing brace lies inside a string that never ends, so the object is still open.
  const struct {
    std::string text;
    bool trailing;  // else unclosed
  } cases[] = {
      {"{\"status\":\"Agreed\"}\0{\"status\":\"Contested\"}"s, true},
      {"{\"status\":\"Agreed\"}\0 junk"s, true},
      {"{\"status\":\"Agreed\"} x", true},
      {"{\"status\":\"Agreed\"}}", true},
      {"{\"status\":\"Agreed\"},", true},
      {"{\"status\":\"}\\\"{\"} {", true},  // brackets and an escaped quote inside a text
      {"{\"claims\":[]}[]", true},
      {R"({"x":[[[[[[)", false},
      {R"({"x":{"y":{"z":1})", false},
      {R"({"status":"Agreed")", false},
      {R"({"status":"} x)", false},
  };
  for (const auto& c : cases) {
    norve::SkepticResult r;
    auto ok = norve::FromJSON(c.text, r);
    ASSERT_FALSE(ok) << testing::PrintToString(c.text);
    if (c.trailing) {
      EXPECT_EQ(ok.error().text(), after) << testing::PrintToString(c.text);
    } else {
      // For unclosed texts the exact message is left open; it must only differ from the
      // trailing-text one.
      EXPECT_NE(ok.error().text(), after) << testing::PrintToString(c.text);
    }
  }
}

TEST(JsonReader, UnknownMembersAreSkippedWhateverValidJsonTheyHold) {
  // 400 sevens make a number near 7.8e399, far above the double limit of about 1.8e308. It reads
  // only because a skipped number is checked for its form and not for its range.
  const std::string big(400, '7');
  // 900 arrays inside the top-level object make 901 levels, which stays under the cap of 1000 that
  // NestingIsCappedAtAThousandLevels checks.
  const std::string deepButAllowed = std::string(900, '[') + std::string(900, ']');
  // The numbers too large for a double are fine here because no field wants them;
  // WrongKindsNameTheField shows 1e999 refused for conflict_score.
  const char* skipped[] = {
      R"("x":1e999)",
      R"("x":-1e999)",
      R"("x":1E+400)",
      R"("x":0.000000000000000000000000000000001e-999)",
      R"("x":{"deep":[1e999,{"n":-0}]})",
      R"("x":"\u00e9\"\\\/\b\f\n\r\t")",
      R"("x":[true,false,null,{},[]])",
  };
  for (const char* member : skipped) {
    // Each member is tried at the top level and again inside a claim's unknown object, with known
    // members after it. Reading Status correctly therefore also proves that the skip ended at the
    // right place.
    for (const std::string& text : {std::string("{") + member + R"(,"status":"Agreed"})",
                                    std::string(R"({"claims":[{"extra":{)") + member +
                                        R"(},"assertion_count":2}],"status":"Agreed"})"}) {
      norve::SkepticResult r;
      auto ok = norve::FromJSON(text, r);
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(ok) << text << ": " << ok.error().text();
      EXPECT_EQ(r.Status, "Agreed") << text;
    }
  }
  for (const std::string& value : {big, "-" + big, big + ".5e-3", deepButAllowed}) {
    norve::SkepticResult r;
    auto ok = norve::FromJSON(R"({"big":)" + value + R"(,"status":"Agreed"})", r);
    EXPECT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(r.Status, "Agreed");
  }

  // Skipped, but still JSON: a document that is not valid JSON fails wherever the fault is.
  const char* invalid[] = {
      R"({"x":tru,"status":"Agreed"})",
      R"({"x":nulll,"status":"Agreed"})",
      R"({"x":01,"status":"Agreed"})",
      R"({"x":1.,"status":"Agreed"})",
      R"({"x":.5,"status":"Agreed"})",
      R"({"x":1e,"status":"Agreed"})",
      R"({"x":-,"status":"Agreed"})",
      R"({"x":+1,"status":"Agreed"})",
      R"({"x":0x10,"status":"Agreed"})",
      R"({"x":NaN,"status":"Agreed"})",
      R"({"x":"\q","status":"Agreed"})",
      R"({"x":[1 2],"status":"Agreed"})",
      R"({"x":{"a" 1},"status":"Agreed"})",
      R"({"x":{"a":1,},"status":"Agreed"})",
      R"({"x":[1,],"status":"Agreed"})",
      R"({"x":[1},"status":"Agreed"})",
      R"({"x" "status":"Agreed"})",
      "{\"x\":\"\xff\",\"status\":\"Agreed\"}",
      // Found by fuzzing: a string followed by more than its container allows.
      R"({"x":"c":"s",]})",
      R"({"status":"c":"s",]})",
      R"({"x":1:"s",]})",
      R"({"x":null:"s",]})",
  };
  // The faults sit in members that no record field takes, or right after a value that ended too
  // early. A faster skip that only matched brackets would let bad literals, numbers and escapes
  // through and fail here.
  for (const char* text : invalid) {
    norve::SkepticResult r;
    EXPECT_FALSE(norve::FromJSON(text, r)) << text;
  }
}

// Free values read on their own (as the JSON writer's fuzzer does), truncated ones included.
TEST(JsonReader, AFreeValueIsOneWholeValue) {
  // A null pointer in written marks a read that must fail, while the text "null" is a good value
  // that is written back as null.
  const struct {
    std::string text;
    const char* written;  // null: the read fails
  } cases[] = {
      {"[1,\"a\",{\"k\":null},true]", "[1,\"a\",{\"k\":null},true]"},
      {" 2.5 ", "2.5"},
      {"\"x\"", "\"x\""},
      {"null", "null"},
      {"false", "false"},
      {"[[[[[[[[[[[[[[[[[", nullptr},
      {"[1,[2,[3", nullptr},
      {"{\"a\":{\"b\":[", nullptr},
      {"[1]]", nullptr},
      {"2.5 3", nullptr},
      {"01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = norve::detail::readValue(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(v) << c.text;
      // Failed reads leave the loop here, because the code below dereferences the result.
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(*norve::ToJSON(*v), c.written);
  }
}

TEST(JsonReader, NestingIsCappedAtAThousandLevels) {
  // The top-level object is the first level.
  auto nested = [](int levels) {
    // The object is one level and the arrays give the rest, so nested(1000) holds 999 arrays. The
    // count must be at least 1, or the cast to size_t would turn a negative number into a huge
    // length.
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  norve::SkepticResult r;
  EXPECT_TRUE(norve::FromJSON(nested(1000), r));
  // The arrays sit in an unknown member, so the cap must hold for skipped values as well as for
  // stored ones.
  auto deep = norve::FromJSON(nested(1001), r);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "json: exceeded max depth");
}

TEST(JsonReader, WrongKindsNameTheField) {
  // The messages quote a number as it was written, so 1e2 is not shown as 100, but name only the
  // kind for strings, objects and arrays. A wrong list element is reported under the list's own
  // field with the element's type: 7 in claims gives SkepticResult.claims of type object.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"claims":[{"assertion_count":1.5}]})",
       "json: cannot unmarshal number 1.5 into field ClaimSummary.assertion_count of type uint32"},
      {R"({"claims":[{"assertion_count":1e2}]})",
       "json: cannot unmarshal number 1e2 into field ClaimSummary.assertion_count of type uint32"},
      {R"({"computed_at":-1})",
       "json: cannot unmarshal number -1 into field SkepticResult.computed_at of type uint64"},
      {R"({"candidates_count": 9223372036854775808 })",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "SkepticResult.candidates_count of type int64"},
      {R"({"status":1})",
       "json: cannot unmarshal number 1 into field SkepticResult.status of type string"},
      {R"({"conflict_score":"0.5"})",
       "json: cannot unmarshal string into field SkepticResult.conflict_score of type float64"},
      {R"({"conflict_score":1e999})",
       "json: cannot unmarshal number 1e999 into field SkepticResult.conflict_score of type "
       "float64"},
      {R"({"claims":{}})",
       "json: cannot unmarshal object into field SkepticResult.claims of type array"},
      {"[]", "json: cannot unmarshal array into object"},
      {R"({"claims":[{"source":"h"}]})",
       "json: cannot unmarshal string into field ClaimSummary.source of type object"},
      {R"({"claims":[7]})",
       "json: cannot unmarshal number 7 into field SkepticResult.claims of type object"},
  };
  for (const auto& c : cases) {
    norve::SkepticResult r;
    auto ok = norve::FromJSON(c.text, r);
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(ok.error().text(), c.error);
  }
  norve::SkepticResult zero;
  // Negative zero is still zero, so even the unsigned field takes -0 although it refuses -1.
  ASSERT_TRUE(norve::FromJSON(R"({"candidates_count":-0,"computed_at":-0})", zero));
  EXPECT_EQ(zero.ComputedAt, 0u);
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
  // 200000 arrays go far past the cap of 1000, this time in a free value that would be stored. If
  // the depth were checked only after recursing, the stack could run out and the test would crash
  // instead of failing.
  std::string deep = R"({"claims":[{"value":{"type":"T","value":)" + std::string(200000, '[') +
                     std::string(200000, ']') + "}}]}";
  norve::SkepticResult r;
  EXPECT_FALSE(norve::FromJSON(deep, r));
}

TEST(JsonReader, AssertionRoundTripsThroughTheTextForm) {
  norve::Assertion a = norve::NewAssertion("s\n<&>", "p").WithText("é").Build();
  // A nested value takes the round trip through a map, a list, a number, a text and a bool.
  a.Object.Value = norve::Value::parse(R"({"k":[1.5,"x",false]})");
  a.Signatures = {{"a", "b", 42}};
  a.SourceHash = std::string(64, 'F');
  a.VisualHash = "0123456789abcdef";
  // Both numbers have an exact binary form, so the comparison of the records below does not depend
  // on rounding.
  a.Vector = {0.25f, -1.0f};
  auto text = norve::ToJSON(a);
  ASSERT_TRUE(text);
  norve::Assertion back;
  ASSERT_TRUE(norve::FromJSON(*text, back)) << *text;
  EXPECT_EQ(back, a);
  // Writing the record that was read back must give the same bytes, which also catches a
  // difference that the record's equality might not see.
  EXPECT_EQ(*norve::ToJSON(back), *text);

  norve::Assertion bad;
  // 1e300 fits a double but not a float, whose limit is about 3.4e38, so the range has to be
  // checked against the vector's own element type.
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
  // The sign bit has to be asked for, because -0.0 == 0.0 is true and an ordinary comparison would
  // pass for either zero. The integer count below has no negative zero and reads as plain 0.
  EXPECT_TRUE(std::signbit(r.ConflictScore));
  EXPECT_EQ(r.CandidatesCount, 0);
  EXPECT_EQ(*norve::ToJSON(r.Claims[0].Value.Value), "[-0,0,-0]");
}

}  // namespace

namespace {

// A name given twice in one object fails the read wherever the object is: a record, a record
// inside a list, a free value, a skipped member. Texts that repeat a name only across objects,
// or differ in letter case, read as usual.
TEST(JsonReader, AMemberNamedTwiceFailsTheReadAtAnyDepth) {
  // The 40 names k0 to k39 give a large object, so that the repeat check is tried on more than a
  // handful of members.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // This must be built while many still ends in a comma, which the repeated k7 then follows. Only
  // afterwards does the next line turn that comma into the closing brace of the valid text.
  const std::string manyWithRepeat = many + R"("k7":0})";
  many.back() = '}';
  const struct {
    std::string text;
    const char* repeated;  // null: the text reads
  } cases[] = {
      {R"({"subject":"Aspirin","predicate":"p","subject":"Semaglutide"})", "subject"},
      {R"({"subject":"Aspirin","\u0073ubject":"Semaglutide"})", "subject"},
      {R"({"object":{"type":"Text","value":"a","type":"Dose"}})", "type"},
      {R"({"object":{"type":"T","value":{"mg":1,"mg":2}}})", "mg"},
      {R"({"object":{"type":"T","value":[0,[{"a":{"x":1,"y":2,"x":3}}]]}})", "x"},
      {R"({"signatures":[{"agent_id":"a"},{"agent_id":"a","agent_id":"b"}]})", "agent_id"},
      {R"({"extra":{"deep":[{"n":1,"n":1}]},"subject":"s"})", "n"},
      {R"({"object":{"type":"T","value":)" + manyWithRepeat + "}}", "k7"},
      {R"({"extra":)" + manyWithRepeat + "}", "k7"},
      {R"({"extra":{"":1,"":2}})", ""},
      {R"({"object":{"type":"T","value":{"x":{"n":1},"y":{"n":1}}},"extra":{"N":1,"n":1}})",
       nullptr},
      {R"({"object":{"type":"T","value":)" + many + R"(},"extra":)" + many + "}", nullptr},
  };
  for (const auto& c : cases) {
    // The trace is cut to 120 characters because the texts built from 40 members are long.
    SCOPED_TRACE(c.text.substr(0, 120));
    norve::Assertion a;
    auto ok = norve::FromJSON(c.text, a);
    if (c.repeated == nullptr) {
      EXPECT_TRUE(ok) << ok.error().text();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), std::string("json: duplicate member \"") + c.repeated + "\"");
    EXPECT_EQ(ok.error().code(), norve::ErrorCode::InvalidReply);
  }
  // Free values read on their own, and the other records, follow the same rule.
  EXPECT_FALSE(norve::detail::readValue(R"([{"a":1,"a":1}])"));
  norve::SkepticResult r;
  EXPECT_FALSE(
      norve::FromJSON(R"({"claims":[{"source":{"source_hash":"a","source_hash":"b"}}]})", r));
  norve::CreateResponse created;
  EXPECT_FALSE(norve::FromJSON(R"({"hash":"a","hash":"b"})", created));
}

// However small its elements, a text decodes to at most a fixed multiple of its own size: 3-byte
// "{}" claims, each a record of about 200 bytes, stop the read instead of taking 64 times the
// text's size; a real reply of the same length reads.
TEST(JsonReader, WhatATextDecodesToIsBoundedByItsSize) {
  // The 200000 claims take about 600 KB of text. At 16 bytes of records per byte of text, 3 bytes
  // allow 48, far less than one claim record needs.
  std::string empties = R"({"claims":[)";
  for (int i = 0; i < 200'000; ++i) empties += "{},";
  empties.back() = ']';
  empties += "}";
  norve::SkepticResult r;
  auto ok = norve::FromJSON(empties, r);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(),
            "json: the text decodes to more than 16 bytes of records per byte of text");
  EXPECT_EQ(ok.error().code(), norve::ErrorCode::ReplyTooLarge);

  std::string real = R"({"status":"Contested","claims":[)";
  const std::string claim =
      R"({"value":{"type":"Text","value":"no_effect"},"weight_share":0.02,"assertion_count":3,)"
      R"("representative_hash":")" +
      std::string(64, 'b') + R"(","source":{"source_hash":")" + std::string(64, 'c') +
      R"(","visual_hash":")" + std::string(16, 'd') + R"("},"supporting_agents":[{"agent_id":")" +
      std::string(64, 'e') + R"(","trust_score":0.5}]},)";
  while (real.size() < empties.size()) real += claim;
  real.back() = ']';
  real += "}";
  norve::SkepticResult big;
  ASSERT_TRUE(norve::FromJSON(real, big));
  EXPECT_GT(big.Claims.size(), 1000u);

  // Free values count too: a list of empty maps is refused, a list of numbers is not.
  std::string maps = "[", numbers = "[";
  // Both lists have the same number of elements, so what differs is how much each element takes
  // once decoded compared with its few bytes of text.
  for (int i = 0; i < 100'000; ++i) maps += "{},", numbers += "1,";
  maps.back() = ']';
  numbers.back() = ']';
  auto refused = norve::detail::readValue(maps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), norve::ErrorCode::ReplyTooLarge);
  EXPECT_TRUE(norve::detail::readValue(numbers));
}

}  // namespace

namespace {

// The text's structure and its strings are handled by the best kernel this CPU runs, chosen when
// the program runs (simdjson lists its kernels best first), not by the portable one.
TEST(JsonReader, TheKernelIsChosenForThisCpuAtRunTime) {
  // The expected kernel is worked out from the list on the machine that runs the test, so no
  // kernel name is fixed here. Taking the first supported entry is right only while the list runs
  // from best to worst.
  const simdjson::implementation* best = nullptr;
  for (const simdjson::implementation* k : simdjson::get_available_implementations()) {
    if (k->supported_by_runtime_system()) {
      best = k;
      break;
    }
  }
  ASSERT_NE(best, nullptr);
  norve::SkepticResult r;
  ASSERT_TRUE(norve::FromJSON(R"({"status":"A\u0067reed"})", r));  // an escape: the kernel's
  EXPECT_EQ(r.Status, "Agreed");
  EXPECT_EQ(simdjson::get_active_implementation()->name(), best->name());
}

}  // namespace

namespace {

// A read given its call's limits ends when they do, however long the text is to decode.
TEST(JsonReader, AReadEndsWithItsCallsStopOrDeadline) {
  std::string text = R"({"claims":[)";
  // Each claim also carries an unknown nested member, so the long read has both stored and skipped
  // values to get through.
  for (int i = 0; i < 100'000; ++i) text += R"({"weight_share":0.5,"extra":[1,{"k":"v"}]},)";
  text.back() = ']';
  text += "}";

  std::stop_source stopped;
  // The stop is requested before the read starts, and the deadline below is already reached by
  // then, so the outcome does not depend on how fast the machine decodes.
  stopped.request_stop();
  norve::detail::ReadLimits cancel{stopped.get_token()};
  norve::detail::ReadLimits late{{}, std::chrono::steady_clock::now()};
  // An empty stop token can never report a stop, so only the deadline could end this read, and it
  // is an hour away.
  norve::detail::ReadLimits ample{{}, std::chrono::steady_clock::now() + std::chrono::hours(1)};
  // In the rows without an error text the code is a filler, since the loop moves on before
  // comparing it. The limits are held by pointer, and null means that the read has none.
  const struct {
    const char* name;
    const norve::detail::ReadLimits* limits;
    const char* error;  // null: the read succeeds
    norve::ErrorCode code;
  } cases[] = {
      {"stopped", &cancel, "context canceled", norve::ErrorCode::Cancelled},
      {"past its deadline", &late, "context deadline exceeded", norve::ErrorCode::DeadlineExceeded},
      {"within its deadline", &ample, nullptr, norve::ErrorCode::Internal},
      {"without limits", nullptr, nullptr, norve::ErrorCode::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = norve::detail::decodeSkeptic(text, c.limits);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Claims.size(), 100'000u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

}  // namespace
