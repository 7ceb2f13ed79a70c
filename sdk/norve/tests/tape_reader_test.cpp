// The fast read of the skeptic analysis from simdjson's DOM tape against the On-Demand reader:
// on any text, the tape reader either gives up or fills the record exactly as the reader does,
// and the public read returns what the reader alone would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "json_reader.hpp"
#include "norve/json.hpp"
#include "records.hpp"

namespace {

// Nested(3) gives "[[[]]]". The object around it in the cases adds one level, so Nested(999) makes
// 1000 levels in all and Nested(1000) makes 1001, the first depth at which the tape must give up.
std::string Nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Each claim leaves a comma behind, and the last one is turned into the closing bracket. That
// needs n to be at least 1: with 0 it would overwrite the opening bracket. For 21000 claims the
// text has 63012 bytes, fewer than LargePlainReply makes, but far more records.
std::string ManyEmptyClaims(std::size_t n) {
  std::string text = R"({"claims":[)";
  for (std::size_t i = 0; i < n; ++i) text += "{},";
  text.back() = ']';
  return text + "}";
}

// Adds claims of 110 bytes until the text reaches 81920, which takes 745 of them. That is long
// text with few records, the reverse of ManyEmptyClaims.
std::string LargePlainReply() {
  std::string text = R"({"claims":[)";
  while (text.size() < (std::size_t{80} << 10)) {
    text += R"({"representative_hash":")" + std::string(64, 'b') + R"(","weight_share":0.5},)";
  }
  text.back() = ']';
  return text + "}";
}

// Each text with whether the tape should take it: plain replies it reads, everything else it
// leaves to the reader, which then reads or refuses it.
struct Case {
  std::string name;
  // A std::string and not a C string, so that the case with a zero byte after the value keeps that
  // byte.
  std::string text;
  // What readSkepticTape must return. False doesn't mean that the text is bad: the reader accepts
  // "-0", for one, and the tape still has to leave it alone.
  bool tape;
};

// Many cases come in pairs on either side of a limit: an assertion_count of 4294967295 is taken
// and 4294967296 is not, and 1e-400 is taken while 1e999 is not, even in a skipped member. The
// tape is also expected to give up on "a-0" inside a string, where no number is minus zero; that
// costs just the fast path, since the reader then reads the text.
const Case kCases[] = {
    {"full reply",
     R"({"subject":"Sema\u00e9glutide","predicate":"p\n","status":"Contested","conflict_score":0.93,
         "claims":[{"value":{"type":"Text","value":"x \"q\""},"weight_share":0.5,
                    "assertion_count":4294967295,"representative_hash":"r",
                    "source":{"source_hash":"h","visual_hash":"v"},
                    "supporting_agents":[{"agent_id":"a","trust_score":1},{"agent_id":"b"}]},
                   {"value":{"type":"Dose","value":{"mg":2.5,"n":[1,null,true,"s",{}],"e":1e-400}},
                    "source":null,"supporting_agents":null}],
         "candidates_count":-9223372036854775808,"computed_at":18446744073709551615,
         "lens_name":"L"})",
     true},
    {"empty object", "{}", true},
    {"nulls everywhere",
     R"({"subject":null,"conflict_score":null,"claims":[null,{"value":null}],"lens_name":null})",
     true},
    {"unknown members of every kind",
     R"({"x":[1,{"a":[{}]},"s",1.5e300],"y":{"z":{"w":null}},"n":-12,"t":false})", true},
    {"escaped member names", R"({"subj\u0065ct":"s","\u006cens_name":"L"})", true},
    {"a large object without repeats",
     R"({"x":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,
         "n":1,"o":1,"p":1,"q":1,"r":1}})",
     true},
    {"integers as floats",
     R"({"conflict_score":3,"claims":[{"weight_share":18446744073709551615}]})", true},
    {"999 levels inside the reply", R"({"x":)" + Nested(999) + "}", true},

    {"top-level null", "null", false},
    {"top-level array", "[]", false},
    {"empty text", "", false},
    {"trailing text", R"({"status":"a"} x)", false},
    {"a zero byte after the value", std::string(R"({"status":"a"})") + '\0', false},
    {"unclosed", R"({"claims":[{)", false},
    {"a name twice at the top", R"({"subject":"a","subject":"b"})", false},
    {"a name twice in a claim", R"({"claims":[{"weight_share":1,"weight_share":2}]})", false},
    {"a name twice, once escaped", R"({"subject":"a","\u0073ubject":"b"})", false},
    {"a name twice in a skipped member", R"({"x":[{"y":{"a":1,"a":1}}]})", false},
    {"a name twice in a free value", R"({"claims":[{"value":{"value":{"k":1,"k":2}}}]})", false},
    {"a name twice in a large object",
     R"({"x":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1,
         "n":1,"o":1,"p":1,"q":1,"a":1}})",
     false},
    {"a string for a number", R"({"conflict_score":"0.5"})", false},
    {"a number for a string", R"({"lens_name":5})", false},
    {"an object for a list", R"({"claims":{}})", false},
    {"a number in the list", R"({"claims":[1]})", false},
    {"a string for a record", R"({"claims":[{"source":"h"}]})", false},
    {"a fraction for an integer", R"({"claims":[{"assertion_count":1.0}]})", false},
    {"an exponent for an integer", R"({"claims":[{"assertion_count":1e2}]})", false},
    {"uint32 overflow", R"({"claims":[{"assertion_count":4294967296}]})", false},
    {"a negative unsigned", R"({"computed_at":-1})", false},
    {"int64 overflow", R"({"candidates_count":9223372036854775808})", false},
    {"minus zero", R"({"conflict_score":-0})", false},
    {"minus zero in a free value", R"({"claims":[{"value":{"value":[-0]}}]})", false},
    {"minus zero in a string only", R"({"lens_name":"a-0"})", false},
    {"a number past the largest double, skipped", R"({"x":1e999,"status":"a"})", false},
    {"a 400-digit integer, skipped", R"({"x":)" + std::string(400, '7') + R"(,"status":"a"})",
     false},
    {"a number past the largest double, read", R"({"conflict_score":1e999})", false},
    {"1000 levels inside the reply", R"({"x":)" + Nested(1000) + "}", false},
    // Past the tape's first room, which grows to fit it: the depth limit stays.
    {"1000 levels inside a longer reply",
     R"({"pad":")" + std::string(8000, 'p') + R"(","x":)" + Nested(1000) + "}", false},
    {"past the decode bound", ManyEmptyClaims(21000), false},
    {"larger than the tape takes", LargePlainReply(), false},
};

TEST(TapeReader, ReadsAsTheReaderDoesOrGivesUp) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    norve::SkepticResult byReader;
    // The reader alone sets the standard that both other reads are held to.
    const norve::Result<void> reader =
        norve::detail::readDocument(c.text, byReader, norve::detail::read);

    norve::SkepticResult byTape;
    const bool tape = norve::detail::readSkepticTape(c.text, byTape);
    EXPECT_EQ(tape, c.tape);
    // After the tape gives up, byTape isn't looked at, so it may be left partly filled.
    if (tape) {
      // Comes before the comparison because byReader means something just when the reader
      // succeeded; a text that the tape takes and the reader refuses stops the test here.
      ASSERT_TRUE(reader) << reader.error().text();
      EXPECT_EQ(byTape, byReader);
    }

    // The public read answers as the reader does, error texts and codes included.
    norve::SkepticResult read;
    // Starts from a fresh record, so for a text the tape gives up on, anything it left behind in
    // the record would show as a difference.
    const norve::Result<void> got = norve::FromJSON(c.text, read);
    // Must hold before going on, as the branches below look at got alone and then use both
    // results.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(reader));
    if (got) {
      EXPECT_EQ(read, byReader);
    } else {
      EXPECT_EQ(got.error().text(), reader.error().text());
      EXPECT_EQ(got.error().code(), reader.error().code());
    }
  }
}

// The table above can't catch a lost sign, since -0.0 == 0.0 is true for doubles; std::signbit
// tells them apart. The tape gives up on such text, so this also shows that the public read goes
// on to the reader.
TEST(TapeReader, MinusZeroKeepsItsSign) {
  norve::SkepticResult r;
  ASSERT_TRUE(norve::FromJSON(R"({"conflict_score":-0,"claims":[{"weight_share":-0}]})", r));
  EXPECT_TRUE(std::signbit(r.ConflictScore));
  EXPECT_TRUE(std::signbit(r.Claims.at(0).WeightShare));
}

// A text read over an earlier record: members the text names are replaced, lists whole, and
// the others keep what they held, from the tape as from the reader.
TEST(TapeReader, ReadingOverAnEarlierRecordLeavesWhatTheReaderLeaves) {
  const std::string text = R"({"subject":"new","claims":[{"weight_share":0.25},{}]})";
  norve::SkepticResult earlier;
  earlier.Predicate = "kept";
  earlier.Claims.resize(5);
  // The second of five old claims holds a 7, and the text's second claim is an empty object. If
  // list elements were reused rather than made anew, the 7 would survive.
  earlier.Claims[1].AssertionCount = 7;

  // Both reads start from copies of the same earlier record, so a difference can come just from
  // the reading.
  norve::SkepticResult byReader = earlier;
  ASSERT_TRUE(norve::detail::readDocument(text, byReader, norve::detail::read));
  norve::SkepticResult byTape = earlier;
  // Calls the tape directly, because FromJSON would give the same record even if the tape had
  // given up.
  ASSERT_TRUE(norve::detail::readSkepticTape(text, byTape));
  EXPECT_EQ(byTape, byReader);
  EXPECT_EQ(byTape.Predicate, "kept");
  // Five claims must have shrunk to two, and the size is checked before the second one is indexed.
  ASSERT_EQ(byTape.Claims.size(), 2u);
  EXPECT_EQ(byTape.Claims[1].AssertionCount, 0u);
}

// The tape's copy of a text keeps the text's place within 64 bytes: wherever a text starts,
// the largest one the tape takes (64 KiB) and a short one read as the reader reads them.
TEST(TapeReader, ReadsATextWhereverItStarts) {
  std::string largest = R"({"claims":[)";
  const std::string claim =
      R"({"representative_hash":")" + std::string(64, 'b') + R"(","weight_share":0.5},)";
  while (largest.size() + claim.size() + 2 <= (std::size_t{64} << 10)) largest += claim;
  largest.back() = ']';
  largest += "}";
  largest.insert(largest.size() - 1, (std::size_t{64} << 10) - largest.size(), ' ');
  ASSERT_EQ(largest.size(), std::size_t{64} << 10);
  for (const std::string& text : {largest, std::string(R"({"subject":"s","claims":[{}]})")}) {
    norve::SkepticResult byReader;
    ASSERT_TRUE(norve::detail::readDocument(text, byReader, norve::detail::read));
    for (std::size_t offset = 0; offset < 64; ++offset) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes at offset " << offset);
      // A buffer of just the text, so that a sanitizer sees any read past it.
      const std::unique_ptr<char[]> buffer(new char[offset + text.size()]);
      std::memcpy(buffer.get() + offset, text.data(), text.size());
      norve::SkepticResult byTape;
      ASSERT_TRUE(norve::detail::readSkepticTape(
          std::string_view(buffer.get() + offset, text.size()), byTape));
      EXPECT_EQ(byTape, byReader);
    }
  }
}

}  // namespace
