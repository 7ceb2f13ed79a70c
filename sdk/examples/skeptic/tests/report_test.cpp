// The report printed on crafted results.
#include <gtest/gtest.h>

#include <string>

#include "log.hpp"
#include "report.hpp"

namespace {

// Fills in the fields that the report reads. The type name is "Text" even for a list, which makes
// no difference here because the report formats just the inner value.
norve::ClaimSummary claim(norve::Value value, double share, std::uint32_t count,
                          std::string representative, std::string source,
                          std::vector<norve::AgentSummary> agents = {}) {
  norve::ClaimSummary c;
  c.Value = {"Text", std::move(value)};
  c.WeightShare = share;
  c.AssertionCount = count;
  c.RepresentativeHash = std::move(representative);
  c.Source.SourceHash = std::move(source);
  c.SupportingAgents = std::move(agents);
  return c;
}

// Two claims that differ on purpose: the first has hashes and agent ids longer than 16 characters,
// the second a list as its value, a short hash, an empty one and no agents.
norve::SkepticResult sample(std::string status) {
  norve::SkepticResult r;
  r.Subject = "ignored";  // the heading is fixed text
  r.Predicate = "ignored";
  r.Status = std::move(status);
  // More decimals than the report shows, so that the rounding to 0.81 is visible.
  r.ConflictScore = 0.8071;
  r.CandidatesCount = 3;
  r.ComputedAt = 1734567890123;
  r.Claims.push_back(claim("significant_loss", 0.5, 2, std::string(64, 'a'), std::string(64, '1'),
                           {{"0123456789abcdef0123", 0.756}, {"fedcba9876543210ff", 0.5}}));
  r.Claims.push_back(claim(norve::Value::array({1.5, "x"}), 0.3333, 1, "abc", "", {}));
  return r;
}

// Compares the full text, so a change to spacing, order or rounding shows up: trust 0.756 becomes
// 0.76, share 0.3333 becomes 33.3%, and the empty source hash leaves just "...".
TEST(Report, WholeTextOfTwoClaims) {
  EXPECT_EQ(skeptic::FormatReport(sample("Contested")),
            "=== Skeptic Analysis: Semaglutide muscle_effect ===\n"
            "\n"
            "Status: Contested\n"
            "Conflict Score: 0.81 (0.0=unanimous, 1.0=chaos)\n"
            "Candidates Considered: 3\n"
            "Computed At: 1734567890123\n"
            "\n"
            "Competing Claims:\n"
            "\n"
            "Claim #1: significant_loss\n"
            "  Weight Share: 50.0%\n"
            "  Assertions: 2\n"
            "  Representative: aaaaaaaaaaaaaaaa...\n"
            "  Source: 1111111111111111...\n"
            "  Supporting Agents:\n"
            "    - 0123456789abcdef... (trust: 0.76)\n"
            "    - fedcba9876543210... (trust: 0.50)\n"
            "\n"
            "Claim #2: [1.5 x]\n"
            "  Weight Share: 33.3%\n"
            "  Assertions: 1\n"
            "  Representative: abc...\n"
            "  Source: ...\n"
            "\n"
            "=== Interpretation ===\n"
            "\n"
            "\u26a0\ufe0f Contested: No clear consensus. Significant disagreement exists.\n"
            "  DO NOT rely on any single answer. Review all claims and sources.\n"
            "  This requires human judgment or additional research.\n");
}

// The three known statuses get their own text; a different letter case, an unknown word and an
// empty status get none.
TEST(Report, InterpretationByExactStatus) {
  const std::string heading = "=== Interpretation ===\n\n";
  struct Case {
    const char* status;
    const char* lines;
  } cases[] = {
      {"Unanimous",
       "\u2713 Unanimous: All sources agree on the same value.\n"
       "  You can trust this result with high confidence.\n"},
      {"Agreed",
       "\u26a0 Agreed: Strong majority (>75%) agrees, but some dissent exists.\n"
       "  The consensus is likely reliable, but review minority claims.\n"},
      {"Contested",
       "\u26a0\ufe0f Contested: No clear consensus. Significant disagreement exists.\n"
       "  DO NOT rely on any single answer. Review all claims and sources.\n"
       "  This requires human judgment or additional research.\n"},
      {"contested", ""},
      {"Undecided", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string report = skeptic::FormatReport(sample(c.status));
    auto at = report.find(heading);
    ASSERT_NE(at, std::string::npos);
    // The interpretation comes last in the report, so everything after its heading must equal the
    // expected lines, which for an unknown status means nothing at all.
    EXPECT_EQ(report.substr(at + heading.size()), c.lines) << "status " << c.status;
    EXPECT_NE(report.find("Status: " + std::string(c.status) + "\n"), std::string::npos);
  }
}

// An empty claim list leaves nothing between the two headings. The numbers sit at the edges of
// their types: -1 shows that the candidate count is printed as signed, and 2^64 - 1 would come out
// as -1 if the time were.
TEST(Report, NoClaimsAndFieldLimits) {
  norve::SkepticResult r;
  r.Status = "Unanimous";
  r.CandidatesCount = -1;
  r.ComputedAt = 18446744073709551615u;
  r.ConflictScore = 1;
  std::string report = skeptic::FormatReport(r);
  EXPECT_NE(report.find("Conflict Score: 1.00 (0.0=unanimous, 1.0=chaos)\n"
                        "Candidates Considered: -1\n"
                        "Computed At: 18446744073709551615\n\n"
                        "Competing Claims:\n\n"
                        "=== Interpretation ===\n\n"),
            std::string::npos)
      << report;
}

TEST(Report, TextsWithAZeroBytePrintWhole) {
  norve::SkepticResult r;
  // The length is given because a string built from the bare literal would end at the zero byte:
  // three characters, the zero and six more make 10.
  r.Status = std::string("odd\0status", 10);
  norve::ClaimSummary c;
  c.Value = {"Text", std::string("a\0b", 3)};
  c.RepresentativeHash = std::string("r\0", 2);
  r.Claims = {c};
  std::string report = skeptic::FormatReport(r);
  using namespace std::string_literals;
  // The s suffix keeps the zero byte in the text searched for; a plain literal would be cut to
  // "Status: odd" and match too easily.
  EXPECT_NE(report.find("Status: odd\0status\n"s), std::string::npos);
  EXPECT_NE(report.find("Claim #1: a\0b\n"s), std::string::npos);
  EXPECT_NE(report.find("  Representative: r\0...\n"s), std::string::npos);
}

TEST(Log, LineFormatInLocalTime) {
  // LogLine writes local time, so the zone is fixed first; tzset makes the C library take up the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(skeptic::LogLine(0, "hello"), "1970/01/01 00:00:00 hello\n");
  // A moment with one-digit day, hour, minute and second, which shows the padding with zeros.
  EXPECT_EQ(skeptic::LogLine(1733454245, "x"), "2024/12/06 03:04:05 x\n");
  // In a TZ value the offset is what must be added to local time to reach UTC, so zones to the
  // east have a minus sign, and time 0 reads 05:30 there.
  setenv("TZ", "XST-5:30", 1);  // five and a half hours east: a UTC-only stamp would show
  tzset();
  EXPECT_EQ(skeptic::LogLine(0, "hello"), "1970/01/01 05:30:00 hello\n");
}

}  // namespace
