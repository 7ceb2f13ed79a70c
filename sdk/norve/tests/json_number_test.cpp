// Number literals read exactly: every literal, through every reader of the SDK, reads as the
// nearest double (or float), the value that std::from_chars and the C library's strtod both give
// for the same text. Checked on a table of known hard cases and on over a million generated ones.
#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_number.hpp"
#include "json_reader.hpp"
#include "norve/json.hpp"
#include "records.hpp"

namespace {

// What the C library reads, in the C locale whatever the process's locale: the second opinion.
struct CRead {
  double value;
  bool range;  // ERANGE: the value under- or overflowed
};

CRead StrtodC(const std::string& text) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  double d = strtod_l(text.c_str(), nullptr, c);
  return {d, errno == ERANGE};
}

// The nearest double as both references give it: nothing when the literal overflows.
std::optional<double> Expected(const std::string& text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  CRead c = StrtodC(text);
  if (ec == std::errc()) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(c.value))
        << "from_chars and strtod differ on " << text;
    return d;
  }
  EXPECT_EQ(ec, std::errc::result_out_of_range) << text;
  EXPECT_TRUE(c.range) << text;
  if (std::isinf(c.value)) return std::nullopt;
  // Below the smallest subnormal by more than half of it: a zero of the literal's sign.
  EXPECT_EQ(c.value, 0.0) << text;
  return c.value;
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Reads `literals` through the free-value reader as one array and checks each element.
void ExpectArrayReadsExactly(const std::vector<std::string>& literals) {
  std::string text = "[";
  for (const std::string& l : literals) text.append(l).append(",");
  text.back() = ']';
  auto read = norve::detail::readValue(text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    std::optional<double> want = Expected(literals[i]);
    ASSERT_TRUE(want.has_value()) << literals[i];
    double got = (*read)[i].get<double>();
    ASSERT_TRUE(SameBits(got, *want))
        << literals[i] << " read as " << got << ", nearest is " << *want;
  }
}

// Reads `literals` from the DOM tape, as a float field and inside a free value, in texts small
// enough for the tape, and checks each. The tape reader gives up on texts with the literal
// "-0" (its tape holds the integer 0); those are checked to fall to the reader with the sign.
void ExpectTapeReadsExactly(const std::vector<std::string>& literals) {
  std::size_t next = 0;
  while (next < literals.size()) {
    const std::size_t first = next;
    std::string text = R"({"claims":[)";
    while (next < literals.size() && text.size() < (std::size_t{60} << 10)) {
      const std::string& l = literals[next++];
      text += R"({"weight_share":)" + l + R"(,"value":{"type":"n","value":[)" + l + "]}},";
    }
    text.back() = ']';
    text += "}";
    bool minusZero = false;
    for (std::size_t i = first; i < next; ++i) minusZero = minusZero || literals[i] == "-0";
    norve::SkepticResult r;
    ASSERT_EQ(norve::detail::readSkepticTape(text, r), !minusZero);
    if (minusZero) {
      ASSERT_TRUE(norve::FromJSON(text, r));
    }
    ASSERT_EQ(r.Claims.size(), next - first);
    for (std::size_t i = first; i < next; ++i) {
      std::optional<double> want = Expected(literals[i]);
      ASSERT_TRUE(want.has_value()) << literals[i];
      const norve::ClaimSummary& c = r.Claims[i - first];
      ASSERT_TRUE(SameBits(c.WeightShare, *want))
          << literals[i] << " read from the tape as " << c.WeightShare << ", nearest is " << *want;
      ASSERT_TRUE(SameBits(c.Value.Value.at(0).get<double>(), *want)) << literals[i];
    }
  }
}

TEST(JsonNumbers, KnownHardCasesReadAsTheNearestDouble) {
  const struct {
    const char* literal;
    double nearest;
  } cases[] = {
      // Long fractions after a zero integer part.
      {"0.50000000000000000000", 0.5},
      {"0.99999999999999999999", 1.0},
      {"0.1234567890123456789012", 0.12345678901234568},
      {"0.30000000000000000001", 0.3},
      {"0.000000000000000000000000000000000000001234567890123456789", 1.234567890123456789e-39},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // exactly halfway: even
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      // Integers at and past 2^53: halfway cases round to even.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Subnormals, the smallest, and the halfway point below it.
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"2.4703282292062327e-324", 0.0},
      {"2.2250738585072011e-308", 2.225073858507201e-308},
      {"2.2250738585072012e-308", 2.2250738585072014e-308},
      {"1e-320", 9.9998886718268301e-321},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000000000000001e-300", 0.0},
      // The largest double, and zeros however written.
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e+308", 1.7976931348623157e308},
      {"0e999999999999999999999", 0.0},
      {"-0.000e-5", -0.0},
      {"7E-10", 7e-10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    double parsed = -1;
    ASSERT_TRUE(norve::detail::parseFloat64(c.literal, parsed));
    EXPECT_TRUE(SameBits(parsed, c.nearest)) << parsed;
    std::optional<double> references = Expected(c.literal);
    ASSERT_TRUE(references.has_value());
    EXPECT_TRUE(SameBits(*references, c.nearest));

    // Through a record's float field, a free value and a signed assertion's confidence.
    norve::SkepticResult r;
    ASSERT_TRUE(norve::FromJSON(std::string(R"({"conflict_score":)") + c.literal + "}", r));
    EXPECT_TRUE(SameBits(r.ConflictScore, c.nearest)) << r.ConflictScore;
    norve::Assertion a;
    ASSERT_TRUE(norve::FromJSON(std::string(R"({"confidence":)") + c.literal +
                                    R"(,"object":{"type":"T","value":[)" + c.literal + "]}}",
                                a));
    EXPECT_TRUE(SameBits(a.Confidence, c.nearest));
    EXPECT_TRUE(SameBits(a.Object.Value[0].get<double>(), c.nearest));
  }
}

TEST(JsonNumbers, LiteralsPastTheLargestDoubleFailTheRead) {
  for (const char* literal : {"1e309", "-1e309", "1.7976931348623159e308", "1e99999999999999"}) {
    SCOPED_TRACE(literal);
    double parsed = 0;
    EXPECT_FALSE(norve::detail::parseFloat64(literal, parsed));
    EXPECT_FALSE(Expected(literal).has_value());
    norve::SkepticResult r;
    auto ok = norve::FromJSON(std::string(R"({"conflict_score":)") + literal + "}", r);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), std::string("json: cannot unmarshal number ") + literal +
                                     " into field SkepticResult.conflict_score of type float64");
  }
}

TEST(JsonNumbers, FloatFieldsRoundOnceFromTheText) {
  // Rounding through a double first would give 1.0000001 for the first (a double rounding).
  const struct {
    const char* literal;
    float nearest;
    bool reads;
  } cases[] = {
      {"1.000000059604644775390625000000001", 1.00000012f, true},
      {"1.000000059604644775390625", 1.0f, true},  // exactly halfway: even
      {"0.10000000000000000000000000001", 0.1f, true},
      {"3.4028235e+38", 3.4028235e+38f, true},
      {"3.40282356e38", 3.4028235e+38f, true},
      {"3.4028236e38", 0, false},
      {"1e-46", 0.0f, true},
      {"-1e-50", -0.0f, true},
      {"1.4e-45", 1.4e-45f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    norve::Assertion a;
    auto ok = norve::FromJSON(std::string(R"({"vector":[)") + c.literal + "]}", a);
    ASSERT_EQ(static_cast<bool>(ok), c.reads) << (ok ? "" : ok.error().text());
    if (!c.reads) continue;
    ASSERT_EQ(a.Vector.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.Vector[0]), std::bit_cast<std::uint32_t>(c.nearest))
        << a.Vector[0];
    float f = 0;
    auto [end, ec] = std::from_chars(c.literal, c.literal + std::strlen(c.literal), f);
    if (ec == std::errc()) {
      EXPECT_EQ(f, c.nearest);
    }
  }
}

// Literals of the kinds that trouble fast readers: 17 to 40 digits, long fractions, exponents,
// subnormals and halfway cases.
class LiteralSource {
 public:
  explicit LiteralSource(std::uint64_t seed) : random_(seed) {}

  std::string next() {
    switch (pick(0, 5)) {
      case 0:  // a long fraction after a zero integer part
        return sign() + "0." + zeros(pick(0, 25)) + digits(pick(17, 40));
      case 1: {  // 17 to 40 digits split anywhere, with or without an exponent
        std::string d = digits(pick(17, 40));
        std::size_t point = pick(1, static_cast<int>(d.size()) - 1);
        std::string out = sign() + d.substr(0, point) + "." + d.substr(point);
        return pick(0, 1) ? out : out + exponent(-330, 310);
      }
      case 2:  // subnormals and the edge of underflow
        return sign() + digits(pick(17, 40), true) + "e" + std::to_string(pick(-364, -322));
      case 3:  // near the largest double
        return digits(pick(17, 40), true) + "e" + std::to_string(pick(270, 292));
      case 4:  // an odd integer past 2^53: exactly halfway between two doubles
        return std::to_string((std::uint64_t{1} << 53) + 2 * (random_() >> 12) + 1);
      default:
        return exactHalfway();
    }
  }

  // The short literals most texts hold: 1 to 17 digits, a point anywhere or none, leading
  // zeros after the point, now and then an exponent.
  std::string nextShort() {
    std::string d = digits(pick(1, 17), pick(0, 1) == 0);
    if (d.size() > 1 && d[0] == '0') d[0] = '1';  // JSON allows no leading zero
    std::string out = sign();
    switch (pick(0, 3)) {
      case 0:
        out += d;
        break;
      case 1:
        out.append("0.").append(zeros(pick(0, 4))).append(d);
        break;
      default: {
        std::size_t point = pick(1, static_cast<int>(d.size()));
        out += d.substr(0, point);
        if (point < d.size()) out.append(".").append(d, point);
      }
    }
    if (pick(0, 7) == 0) out.append(pick(0, 1) ? "e" : "E").append(std::to_string(pick(-30, 30)));
    return out;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::string sign() { return pick(0, 3) == 0 ? "-" : ""; }
  std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }
  std::string digits(int n, bool leading = true) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + pick(i == 0 && leading ? 1 : 0, 9));
    return out;
  }
  std::string exponent(int low, int high) {
    const char* e = pick(0, 1) ? "e" : "E";
    int x = pick(low, high);
    return e + std::string(x >= 0 && pick(0, 1) ? "+" : "") + std::to_string(x);
  }
  // The exact decimal of a point halfway between two adjacent doubles below 1:
  // (2m + 1) / 2^(k + 1), that is (2m + 1) * 5^(k + 1) / 10^(k + 1).
  std::string exactHalfway() {
    const std::uint64_t m = (std::uint64_t{1} << 52) | (random_() >> 12);  // 53 significant bits
    const int k = pick(53, 75);
    std::string d = std::to_string(2 * m + 1);  // decimal digits, most significant first
    for (int i = 0; i <= k; ++i) {
      int carry = 0;
      for (auto it = d.rbegin(); it != d.rend(); ++it) {
        int v = (*it - '0') * 5 + carry;
        *it = static_cast<char>('0' + v % 10);
        carry = v / 10;
      }
      if (carry) d.insert(d.begin(), static_cast<char>('0' + carry));
    }
    const auto places = static_cast<std::size_t>(k + 1);
    if (d.size() <= places) d.insert(0, places - d.size() + 1, '0');
    d.insert(d.size() - places, ".");
    return d;
  }

  std::mt19937_64 random_;
};

TEST(JsonNumbers, AMillionGeneratedLiteralsReadAsBothReferencesDo) {
  LiteralSource source(20261220);
  constexpr int kBatches = 100, kPerBatch = 10'000;
  std::size_t underflows = 0, overflows = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> literals;
    literals.reserve(kPerBatch);
    while (literals.size() < kPerBatch) {
      std::string l = source.next();
      ASSERT_TRUE(norve::detail::isJsonNumber(l)) << l;
      std::optional<double> want = Expected(l);
      double parsed = 0;
      bool read = norve::detail::parseFloat64(l, parsed);
      ASSERT_EQ(read, want.has_value()) << l;
      if (!want) {
        ++overflows;
        continue;
      }
      ASSERT_TRUE(SameBits(parsed, *want)) << l << " read as " << parsed << ", not " << *want;
      underflows += *want == 0;
      literals.push_back(std::move(l));
    }
    ExpectArrayReadsExactly(literals);
    if (HasFatalFailure()) return;
    ExpectTapeReadsExactly(literals);
    if (HasFatalFailure()) return;
  }
  // The generator does reach both ends of the range.
  EXPECT_GT(underflows, 1000u);
  EXPECT_GT(overflows, 100u);
}

TEST(JsonNumbers, AMillionShortLiteralsReadAsBothReferencesDo) {
  LiteralSource source(15);
  std::vector<std::string> literals;
  for (const char* fixed : {"0", "-0", "0.0", "-0.0", "-0.000", "1", "0.1", "-0.5", "0.02",
                            "123456789012345", "999999999999999", "9999999999999999",
                            "0.123456789012345", "0.1234567890123456", "12345678.9012345"}) {
    literals.emplace_back(fixed);
  }
  for (int b = 0; b < 100; ++b) {
    while (literals.size() < 10'000) literals.push_back(source.nextShort());
    for (const std::string& l : literals) {
      ASSERT_TRUE(norve::detail::isJsonNumber(l)) << l;
      std::optional<double> want = Expected(l);
      ASSERT_TRUE(want.has_value()) << l;
      double parsed = 1;
      ASSERT_TRUE(norve::detail::parseFloat64(l, parsed)) << l;
      ASSERT_TRUE(SameBits(parsed, *want)) << l << " read as " << parsed << ", not " << *want;
    }
    ExpectArrayReadsExactly(literals);
    if (HasFatalFailure()) return;
    ExpectTapeReadsExactly(literals);
    if (HasFatalFailure()) return;
    literals.clear();
  }
}

TEST(JsonNumbers, GeneratedLiteralsReadTheSameThroughRecords) {
  LiteralSource source(7);
  std::string text = R"({"claims":[)";
  std::vector<double> want;
  while (want.size() < 20'000) {
    std::string l = source.next();
    std::optional<double> nearest = Expected(l);
    if (!nearest) continue;
    want.push_back(*nearest);
    text += R"({"weight_share":)" + l + R"(,"supporting_agents":[{"trust_score":)" + l + "}]},";
  }
  text.back() = ']';
  text += "}";
  norve::SkepticResult r;
  auto ok = norve::FromJSON(text, r);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(r.Claims.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(SameBits(r.Claims[i].WeightShare, want[i])) << i;
    ASSERT_TRUE(SameBits(r.Claims[i].SupportingAgents[0].TrustScore, want[i])) << i;
  }
}

}  // namespace
