// The builder, and Validate's rules in their order with their exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "norve/assertion.hpp"
#include "norve/json.hpp"

namespace {

// The baseline that the rule table edits: a text object, a source hash of 64 hex digits and the
// builder's starting confidence of 1.0. It must pass Validate unchanged, as the table's first row
// checks, or a failing row could not be put down to its own edit.
norve::Assertion valid() {
  return norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, 'a')).Build();
}

TEST(AssertionBuilder, StepsChainAndLaterStepsWin) {
  norve::AssertionBuilder b = norve::NewAssertion("Semaglutide", "muscle_effect");
  norve::Assertion fresh = b.Build();
  // The starting confidence lies inside the permitted range, so a caller who leaves it out passes
  // that rule.
  EXPECT_EQ(fresh.Confidence, 1.0);
  EXPECT_TRUE(fresh.Object.Type.empty());
  // These four are tested for presence, not for being empty. One joined condition covers them, so
  // a failure here does not say which one was set.
  EXPECT_FALSE(fresh.Lifecycle || fresh.SourceClass || fresh.ParentHash || fresh.Epoch);

  // Text and confidence are set twice with other steps in between, so the first values, "a" and
  // 0.2, must leave no trace. The source hash "h" is far too short, which shows that a step stores
  // what it is given and leaves the checking to Validate.
  norve::Assertion a = b.WithConfidence(0.2)
                           .WithText("a")
                           .WithLifecycle("Proposed")
                           .WithSourceClass("Anecdotal")
                           .WithSourceHash("h")
                           .WithText("no_effect")
                           .WithConfidence(0.6)
                           .Build();
  EXPECT_EQ(a.Object, (norve::ObjectValue{"Text", "no_effect"}));
  EXPECT_EQ(a.Confidence, 0.6);
  EXPECT_EQ(a.Lifecycle, "Proposed");
  EXPECT_EQ(a.SourceClass, "Anecdotal");
  EXPECT_EQ(a.SourceHash, "h");
  // Build hands out a copy: the builder keeps its own.
  a.Subject = "changed";
  EXPECT_EQ(b.Build().Subject, "Semaglutide");
}

// Every field has a step, so no caller needs to edit the struct; the body carries what they set.
TEST(AssertionBuilder, EveryFieldHasAStep) {
  // A nested value rather than a plain string, so the comparison below also covers an object with
  // members of different types.
  const norve::Value dose = {{"mg", 2.4}, {"weekly", true}};
  norve::Assertion a = norve::NewAssertion("Semaglutide", "dose")
                           .WithText("ignored")
                           .WithObject("Dose", dose)
                           .WithSourceHash(std::string(64, '3'))
                           .WithParentHash(std::string(64, 'a'))
                           .WithVisualHash("0011223344556677")
                           .WithEpoch(std::string(64, 'e'))
                           .WithVector({0.25f, -1.5f})
                           .Build();
  // WithObject came after WithText, so both the type and the value must be replaced: neither
  // "Text" nor "ignored" may survive.
  EXPECT_EQ(a.Object, (norve::ObjectValue{"Dose", dose}));
  EXPECT_EQ(a.ParentHash, std::string(64, 'a'));
  EXPECT_EQ(a.VisualHash, "0011223344556677");
  EXPECT_EQ(a.Epoch, std::string(64, 'e'));
  // Both numbers have an exact binary form, so comparing floats for equality is sound here.
  EXPECT_EQ(a.Vector, (std::vector<float>{0.25f, -1.5f}));
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // result that holds none.
  EXPECT_TRUE(a.Validate()) << a.Validate().error().text();

  // An empty hash set through a step is present, and Validate holds it to its length.
  auto r = norve::AssertionBuilder(norve::NewAssertion("s", "p"))
               .WithObject("Count", 3)
               .WithSourceHash(std::string(64, '3'))
               .WithVisualHash("")
               .Build()
               .Validate();
  // A fatal check, because the next line reads an error that exists only in a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "norve validation error: visual_hash - must be 16 hex characters (8 bytes), got 0");

  // A later step of the same kind wins, an empty vector included.
  norve::Assertion b = norve::NewAssertion("s", "p")
                           .WithVector({1.0f})
                           .WithVector({})
                           .WithObject("A", 1)
                           .WithText("t")
                           .Build();
  // The second WithVector replaces the first instead of appending to it: `{1.0f}` followed by `{}`
  // leaves nothing.
  EXPECT_TRUE(b.Vector.empty());
  EXPECT_EQ(b.Object, (norve::ObjectValue{"Text", "t"}));
}

// An array holding an array ... `levels` deep.
norve::Value Nested(int levels) {
  // The empty array is already level one, hence the loop's start at 1: Nested(1) is [] and
  // Nested(3) is [[[]]].
  norve::Value v = norve::Value::array();
  for (int i = 1; i < levels; ++i) v = norve::Value::array({std::move(v)});
  return v;
}

// What Validate lets through, the reader takes back, and nothing deeper.
TEST(AssertionValidate, NestingPassesExactlyWhenTheReaderReadsTheBody) {
  // The two depths on either side of the limit. The body and its object field take two levels, so
  // 998 makes 1000 in all and 999 makes 1001.
  for (int levels : {998, 999}) {
    norve::Assertion a = norve::NewAssertion("s", "p")
                             .WithObject("Deep", Nested(levels))
                             .WithSourceHash(std::string(64, '1'))
                             .Build();
    // Writing must succeed at both depths; otherwise the comparison below would have no body to
    // read.
    auto body = norve::ToJSON(a);
    ASSERT_TRUE(body);
    norve::Assertion back;
    // Compares the two verdicts with each other, not with a fixed answer, so it catches a limit
    // moved on one side alone. The table in the next test pins the actual depths.
    EXPECT_EQ(static_cast<bool>(a.Validate()), static_cast<bool>(norve::FromJSON(*body, back)))
        << levels;
  }
}

TEST(AssertionValidate, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    // A plain function pointer, which works because the lambdas capture nothing: a row can change
    // only the assertion it is handed.
    void (*change)(norve::Assertion&);
    const char* text;  // null: passes
  } cases[] = {
      {"valid", [](norve::Assertion&) {}, nullptr},
      {"confidence 0", [](norve::Assertion& a) { a.Confidence = 0.0; }, nullptr},
      {"confidence 1", [](norve::Assertion& a) { a.Confidence = 1.0; }, nullptr},
      {"confidence NaN passes", [](norve::Assertion& a) { a.Confidence = std::nan(""); }, nullptr},
      {"confidence 1.5", [](norve::Assertion& a) { a.Confidence = 1.5; },
       "norve validation error: confidence - must be between 0.0 and 1.0, got 1.500000"},
      {"confidence -0.1", [](norve::Assertion& a) { a.Confidence = -0.1; },
       "norve validation error: confidence - must be between 0.0 and 1.0, got -0.100000"},
      {"confidence +Inf",
       [](norve::Assertion& a) { a.Confidence = std::numeric_limits<double>::infinity(); },
       "norve validation error: confidence - must be between 0.0 and 1.0, got +Inf"},
      {"confidence before object",
       [](norve::Assertion& a) {
         // Breaks two rules at once; the expected message shows which is checked first. The other
         // "before" rows work the same way.
         a.Confidence = 2;
         a.Object = {};
       },
       "norve validation error: confidence - must be between 0.0 and 1.0, got 2.000000"},
      {"no object", [](norve::Assertion& a) { a.Object = {}; },
       "norve validation error: object - object value must be set"},
      {"no source hash", [](norve::Assertion& a) { a.SourceHash.clear(); },
       "norve validation error: source_hash - source_hash is required"},
      {"short source hash", [](norve::Assertion& a) { a.SourceHash.resize(63); },
       "norve validation error: source_hash - must be 64 hex characters (32 bytes), got 63"},
      {"bad hex digit", [](norve::Assertion& a) { a.SourceHash[10] = 'g'; },
       "norve validation error: source_hash - invalid hex encoding: invalid byte: U+0067 'g'"},
      {"unprintable byte", [](norve::Assertion& a) { a.SourceHash[0] = '\x01'; },
       "norve validation error: source_hash - invalid hex encoding: invalid byte: U+0001"},
      {"upper-case hex", [](norve::Assertion& a) { a.SourceHash = std::string(64, 'F'); }, nullptr},
      {"parent length", [](norve::Assertion& a) { a.ParentHash = "abc"; },
       "norve validation error: parent_hash - must be 64 hex characters (32 bytes), got 3"},
      {"parent hex", [](norve::Assertion& a) { a.ParentHash = std::string(63, '0') + "z"; },
       "norve validation error: parent_hash - invalid hex encoding: invalid byte: U+007A 'z'"},
      {"visual empty", [](norve::Assertion& a) { a.VisualHash = ""; },
       "norve validation error: visual_hash - must be 16 hex characters (8 bytes), got 0"},
      {"visual hex", [](norve::Assertion& a) { a.VisualHash = "0123456789abcdeX"; },
       "norve validation error: visual_hash - invalid hex encoding: invalid byte: U+0058 'X'"},
      {"visual ok", [](norve::Assertion& a) { a.VisualHash = "0123456789ABCDEF"; }, nullptr},
      {"epoch length", [](norve::Assertion& a) { a.Epoch = std::string(65, 'a'); },
       "norve validation error: epoch - must be 64 hex characters (32 bytes), got 65"},
      {"epoch hex", [](norve::Assertion& a) { a.Epoch = std::string(63, 'a') + "-"; },
       "norve validation error: epoch - invalid hex encoding: invalid byte: U+002D '-'"},
      {"source before parent",
       [](norve::Assertion& a) {
         a.SourceHash = std::string("x");  // not a literal: g++ 12 warns falsely (-Wrestrict)
         // One character breaks the parent's length rule too, yet the expected text speaks of the
         // source hash.
         a.ParentHash = "y";
       },
       "norve validation error: source_hash - must be 64 hex characters (32 bytes), got 1"},
      {"subject not UTF-8", [](norve::Assertion& a) { a.Subject = "a\xff"; },
       "norve validation error: subject - must be valid UTF-8"},
      {"predicate not UTF-8", [](norve::Assertion& a) { a.Predicate = std::string("\xc3"); },
       "norve validation error: predicate - must be valid UTF-8"},
      {"subject with U+0000", [](norve::Assertion& a) { a.Subject = std::string("x\0y", 3); },
       "norve validation error: subject - must not contain U+0000"},
      {"predicate with U+0000", [](norve::Assertion& a) { a.Predicate = std::string("y\0z", 3); },
       "norve validation error: predicate - must not contain U+0000"},
      {"a lone U+0000 predicate", [](norve::Assertion& a) { a.Predicate = std::string(1, '\0'); },
       "norve validation error: predicate - must not contain U+0000"},
      {"subject before predicate",
       [](norve::Assertion& a) {
         // The explicit length is needed: built from the bare literal, the string would end at the
         // zero byte and be empty, which breaks no rule.
         a.Subject = std::string("\0", 1);
         a.Predicate = std::string("\0", 1);
       },
       "norve validation error: subject - must not contain U+0000"},
      {"U+0000 elsewhere has no rule",
       [](norve::Assertion& a) {
         // A zero byte is valid UTF-8, so the object passes the encoding rule, and the ban on
         // U+0000 covers just subject and predicate.
         a.Object = {"Text", std::string("a\0b", 3)};
         a.Lifecycle = std::string("\0", 1);
       },
       nullptr},
      {"object text not UTF-8",
       [](norve::Assertion& a) {
         // Two literals, because a hex escape takes in all hex digits that follow: written as one,
         // the 'b' would become part of the escape.
         a.Object.Value = std::string(
             "a\xff"
             "b");
       },
       "norve validation error: object - must be valid UTF-8"},
      {"object type not UTF-8",
       [](norve::Assertion& a) { a.Object.Type = std::string("T\xe2\x82"); },
       "norve validation error: object - must be valid UTF-8"},
      {"nested map key not UTF-8",
       [](norve::Assertion& a) {
         // The bad bytes sit in a key, inside a map, inside an array, inside a map, so the check
         // must go down through both kinds of container and look at keys as well as values. C0 80
         // is an overlong form of U+0000, which UTF-8 forbids.
         a.Object = {
             "Map",
             {{"ok", norve::Value::array({1, norve::Value{{std::string("k\xc0\x80"), 2}}})}}};
       },
       "norve validation error: object - must be valid UTF-8"},
      {"nested text not UTF-8",
       [](norve::Assertion& a) {
         // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids although the bytes have
         // the shape of a three-byte character.
         a.Object = {"List", norve::Value::array(
                                 {"fine", norve::Value::array({std::string("\xed\xa0\x80")})})};
       },
       "norve validation error: object - must be valid UTF-8"},
      {"object non-ASCII is fine",
       [](norve::Assertion& a) {
         // A two-byte and a three-byte character, the second being the line separator U+2028:
         // valid text passes even where it is unusual.
         a.Object = {"Text", std::string("caf\xc3\xa9 \xe2\x80\xa8")};
       },
       nullptr},
      {"predicate before object",
       [](norve::Assertion& a) {
         a.Predicate = std::string("\xff");
         a.Object.Value = std::string("\xff");
       },
       "norve validation error: predicate - must be valid UTF-8"},
      {"UTF-8 after the hash rules",
       [](norve::Assertion& a) {
         // The subject is broken as well, but the empty epoch is reported: the text rules come
         // after the last of the hash rules.
         a.Subject = std::string("\xff");
         a.Epoch = "";
       },
       "norve validation error: epoch - must be 64 hex characters (32 bytes), got 0"},
      // The body holds the object, which holds the value: the reader's 1000 levels leave 998.
      {"object value nested as deep as the reader reads",
       [](norve::Assertion& a) {
         a.Object = {"Deep", Nested(998)};
       },
       nullptr},
      {"object value nested deeper than the reader reads",
       [](norve::Assertion& a) {
         a.Object = {"Deep", Nested(999)};
       },
       "norve validation error: object - nested deeper than 1000 levels"},
      {"other fields have no rule",
       [](norve::Assertion& a) {
         a.Subject = "";
         // The type stays "Text" here, so a null value alone does not count as an object that was
         // not set.
         a.Object.Value = nullptr;
         a.Signatures = {{"", "", 0}};
         a.Lifecycle = "";
         // NaN passes in the vector as it does in the confidence.
         a.Vector = {std::nanf("")};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no edit carries over into the next.
    norve::Assertion a = valid();
    c.change(a);
    // Kept to show further down that Validate reports and does not repair.
    const norve::Assertion before = a;
    auto r = a.Validate();
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // Fatal for the whole test: a row that wrongly passes also keeps the later rows from running.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    // The pointer must be checked before the lines below read through it.
    ASSERT_NE(r.error().validation(), nullptr) << c.name;
    EXPECT_EQ(r.error().kind(), norve::Error::Kind::Validation);
    EXPECT_EQ(r.error().validation()->Error(), c.text);
    // NaN is unequal to itself, so an assertion holding one would differ from its own exact copy.
    if (!std::isnan(a.Confidence)) {
      EXPECT_EQ(a, before) << c.name << ": Validate changed it";
    }
  }
}

// Neither object nor source hash is set, while the confidence of 1.0 passes, so the object is the
// first rule to fail.
TEST(AssertionValidate, FreshAssertionFailsAtObject) {
  auto r = norve::NewAssertion("s", "p").Build().Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().validation()->Field, "object");
  EXPECT_EQ(r.error().validation()->Message, "object value must be set");
}

}  // namespace
