// The JSON writer against expected texts made by an independent writer (Go's encoding/json, see
// data/gen_json_vectors.go): strings, 64-bit and 32-bit numbers, and whole documents.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "norve/json.hpp"

namespace {

struct Vector {
  int line;
  std::string input;
  std::string expected;  // "!error" when writing must fail
};

// Vectors by kind, read once from the tab-separated file.
const std::map<std::string, std::vector<Vector>>& Vectors() {
  // The static is filled on the first call and shared by the tests after that. If the file cannot
  // be opened the map stays empty, and Kind then reports the absent vectors.
  static const auto all = [] {
    std::map<std::string, std::vector<Vector>> out;
    std::ifstream in(NORVE_TEST_DATA "/json_vectors.txt", std::ios::binary);
    std::string text;
    // The counter also advances for skipped lines, so the number in a failure trace matches the
    // line in the file.
    for (int line = 1; std::getline(in, text); ++line) {
      if (text.empty() || text[0] == '#') continue;
      // Only the first two tabs split a line. For string, tab, c3a9, tab and the expected text, a
      // is 6 and b is 11, so the input is the 4 characters from position 7.
      std::size_t a = text.find('\t');
      std::size_t b = text.find('\t', a + 1);
      out[text.substr(0, a)].push_back({line, text.substr(a + 1, b - a - 1), text.substr(b + 1)});
    }
    return out;
  }();
  return all;
}

const std::vector<Vector>& Kind(const std::string& kind) {
  static const std::vector<Vector> none;
  auto it = Vectors().find(kind);
  // Without this check, an absent kind would give an empty list, and a test looping over it would
  // pass having compared nothing.
  EXPECT_NE(it, Vectors().end()) << "no " << kind << " vectors in json_vectors.txt";
  return it == Vectors().end() ? none : it->second;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so c3a9 gives the bytes C3 and A9. Hex lets the file carry tabs,
  // line ends and zero bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void ExpectWritten(const norve::Result<std::string>& got, const std::string& expected) {
  if (expected == "!error") {
    EXPECT_FALSE(got) << "wrote " << *got;
  } else {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next vector.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
}

TEST(JsonVectors, Strings) {
  for (const Vector& v : Kind("string")) {
    SCOPED_TRACE("json_vectors.txt:" + std::to_string(v.line) + " input hex " + v.input);
    const std::string s = Unhex(v.input);
    ExpectWritten(norve::ToJSON(norve::Value(s)), v.expected);
    // Record members and map keys go through the same escaping.
    ExpectWritten(norve::ToJSON(norve::ObjectValue{s, "x"}),
                  R"({"type":)" + v.expected + R"(,"value":"x"})");
    ExpectWritten(norve::ToJSON(norve::Value::object({{s, 1}})), "{" + v.expected + ":1}");
  }
}

TEST(JsonVectors, Float64) {
  for (const Vector& v : Kind("float64")) {
    SCOPED_TRACE("json_vectors.txt:" + std::to_string(v.line) + " bits " + v.input);
    // Inputs are bit patterns, so no decimal parsing can disturb them: 3ff0000000000000 is exactly
    // 1.0.
    const double d =
        std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(v.input, nullptr, 16)));
    ExpectWritten(norve::ToJSON(d), v.expected);
    // The same number goes in bare and as a free value, and both must give the same text.
    ExpectWritten(norve::ToJSON(norve::Value(d)), v.expected);
  }
}

TEST(JsonVectors, Float32InTheAssertionVector) {
  norve::Assertion a =
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(std::string(64, '0')).Build();
  for (const Vector& v : Kind("float32")) {
    SCOPED_TRACE("json_vectors.txt:" + std::to_string(v.line) + " bits " + v.input);
    a.Vector = {std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(v.input, nullptr, 16)))};
    auto got = norve::ToJSON(a);
    if (v.expected == "!error") {
      EXPECT_FALSE(got) << "wrote " << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // This relies on vector being the last member written, so a member added after it would break
    // the test. The expected text includes the list's brackets.
    const std::string tail = R"("vector":)" + v.expected + "}";
    // The sizes are unsigned, so a shorter text would wrap the subtraction below to a huge
    // position.
    ASSERT_GE(got->size(), tail.size());
    EXPECT_EQ(got->substr(got->size() - tail.size()), tail) << *got;
  }
}

TEST(JsonVectors, Documents) {
  for (const Vector& v : Kind("document")) {
    SCOPED_TRACE("json_vectors.txt:" + std::to_string(v.line) + " " + v.input);
    ExpectWritten(norve::ToJSON(norve::Value::parse(v.input)), v.expected);
  }
}

}  // namespace
