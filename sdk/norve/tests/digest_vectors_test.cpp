// The canonical assertion message against digests computed independently with Python's hashlib
// (see data/gen_digest_vectors.py), and the object and confidence texts that enter it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "canonical.hpp"
#include "norve/json.hpp"

namespace {

// The subject and predicate are held as hex and decoded by the test; the object and confidence are
// the literal JSON texts. The line number serves failure messages only.
struct DigestVector {
  int line;
  std::string subject, predicate, object, confidence, sourceHash, digest;
};

std::vector<DigestVector> LoadVectors() {
  std::vector<DigestVector> out;
  std::ifstream in(NORVE_TEST_DATA "/digest_vectors.txt", std::ios::binary);
  std::string text;
  // The count advances in the loop header, so skipped comments and blank lines still count and the
  // number matches the file.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::vector<std::string> f;
    for (std::size_t start = 0;;) {
      std::size_t tab = text.find('\t', start);
      // After the last tab, find gives npos and the huge length is clamped to the end of the text.
      // For "a", tab, "b" this yields "a", then "b" from position 2. A trailing tab yields an
      // empty last field.
      f.push_back(text.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(f.size(), 6u) << "digest_vectors.txt:" << line;
    // A line with another number of fields has been reported just above and is dropped, which
    // keeps f[0] to f[5] in range.
    if (f.size() == 6) out.push_back({line, f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "4142" becomes "AB". An unpaired last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(const norve::detail::Digest& d) {
  std::string out;
  char byte[3];
  for (auto b : d) {
    // The width of two keeps leading zeros: 9 is written as "09". The buffer's third byte holds
    // the NUL.
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

TEST(DigestVectors, CanonicalMessageMatchesIndependentDigests) {
  const auto vectors = LoadVectors();
  // A file that cannot be opened gives an empty list, which would otherwise pass without a single
  // check.
  ASSERT_GE(vectors.size(), 10u);
  for (const DigestVector& v : vectors) {
    SCOPED_TRACE("digest_vectors.txt:" + std::to_string(v.line));
    const norve::Value object = norve::Value::parse(v.object);
    norve::Assertion a;
    a.Subject = Unhex(v.subject);
    a.Predicate = Unhex(v.predicate);
    a.Object = {object.at("type").get<std::string>(), object.at("value")};
    a.Confidence = std::strtod(v.confidence.c_str(), nullptr);
    a.SourceHash = v.sourceHash;

    // The two JSON pieces of the message are exactly the texts that were hashed.
    auto objectText = norve::ToJSON(a.Object);
    ASSERT_TRUE(objectText) << objectText.error().text();
    EXPECT_EQ(*objectText, v.object);
    auto confidenceText = norve::ToJSON(a.Confidence);
    ASSERT_TRUE(confidenceText) << confidenceText.error().text();
    // The confidence went from text to double and back, so each vector must hold the exact form
    // that the SDK writes.
    EXPECT_EQ(*confidenceText, v.confidence);

    auto digest = norve::detail::canonicalAssertionMessage(a);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(Hex(*digest), v.digest);

    // Members outside the message leave the digest alone.
    a.Signatures = {{std::string(64, '1'), std::string(128, '2'), 7}};
    a.ParentHash = std::string(64, 'a');
    a.SourceClass = "Clinical";
    a.VisualHash = std::string(16, 'b');
    a.Epoch = std::string(64, 'c');
    a.Lifecycle = "Approved";
    a.Vector = {0.5f, 1.5f};
    auto again = norve::detail::canonicalAssertionMessage(a);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Hex(*again), v.digest);
  }
}

}  // namespace
