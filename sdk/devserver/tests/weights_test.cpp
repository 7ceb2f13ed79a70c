// The documented weights, and how shares become a conflict score and a status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "weights.hpp"

namespace {

using norve::devserver::BaseWeight;
using norve::devserver::ConflictScore;
using norve::devserver::ResolutionFor;
using norve::devserver::TrustScore;

// The expected weight is the confidence times a source factor times a lifecycle factor. The rows
// fit 1.0 for Clinical, 0.6 for Observational and 0.3 for another class or none; Approved leaves
// the product whole, while another stage or none multiplies it by 0.7. So 0.6, Anecdotal and
// Proposed give 0.6 * 0.3 * 0.7 = 0.126.
TEST(Weights, DocumentedTable) {
  const std::optional<std::string> none;
  struct Case {
    double confidence;
    std::optional<std::string> sourceClass, lifecycle;
    double want;
  } cases[] = {
      {1.0, "Clinical", "Approved", 1.0},   {1.0, "Observational", "Approved", 0.6},
      {1.0, "Anecdotal", "Approved", 0.3},  {1.0, "Blog", "Approved", 0.3},
      {1.0, none, "Approved", 0.3},         {1.0, "Clinical", "Proposed", 0.7},
      {1.0, "Clinical", "Retired", 0.7},    {1.0, "Clinical", none, 0.7},
      {0.85, "Clinical", "Approved", 0.85}, {0.6, "Anecdotal", "Proposed", 0.126},
      {0.0, "Clinical", "Approved", 0.0},   {1.0, "clinical", "approved", 0.21},  // exact match
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(BaseWeight(c.confidence, c.sourceClass, c.lifecycle), c.want, 1e-12)
        << c.confidence << " " << c.sourceClass.value_or("-") << " " << c.lifecycle.value_or("-");
  }
  // The three values fit n / (n + 1): 1/2, 3/4 and 9/10.
  EXPECT_DOUBLE_EQ(TrustScore(1), 0.5);
  EXPECT_DOUBLE_EQ(TrustScore(3), 0.75);
  EXPECT_DOUBLE_EQ(TrustScore(9), 0.9);
}

// The scores fit the entropy of the shares divided by that of equally many equal shares: 0.75 and
// 0.25 give 0.811278 bits over 1 bit, and three thirds give 1. Unanimous needs a lone share, so
// 1.0 beside 0.0 is still Agreed.
TEST(Weights, ConflictScoreAndStatus) {
  struct Case {
    std::vector<double> shares;
    double conflict;
    const char* status;
  } cases[] = {
      {{1.0}, 0.0, "Unanimous"},
      {{0.5, 0.5}, 1.0, "Contested"},
      {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 1.0, "Contested"},
      {{0.75, 0.25}, 0.811278, "Contested"},  // "above 0.75" is strict
      {{0.76, 0.24}, 0.795040, "Agreed"},
      {{0.9, 0.1}, 0.468996, "Agreed"},
      {{0.5960729, 0.3155680, 0.0883590}, 0.807167, "Contested"},
      {{1.0, 0.0}, 0.0, "Agreed"},  // a claim without weight adds no conflict
  };
  for (const auto& c : cases) {
    // The table gives its scores to six decimals, hence a wider tolerance than for the weights.
    EXPECT_NEAR(ConflictScore(c.shares), c.conflict, 1e-6) << ::testing::PrintToString(c.shares);
    EXPECT_EQ(ResolutionFor(c.shares), c.status) << ::testing::PrintToString(c.shares);
  }
}

}  // namespace
