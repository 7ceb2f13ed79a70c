/*
 * Turns an assertion's fixed properties and its agent's record into weights, and condenses a set
 * of claim shares into a score and a label.
 */
#include "weights.hpp"

#include <algorithm>
#include <cmath>

namespace norve::devserver {

double SourceClassWeight(const std::optional<std::string>& sourceClass) {
  if (sourceClass == "Clinical") return 1.0;
  if (sourceClass == "Observational") return 0.6;
  return 0.3;
}

double LifecycleWeight(const std::optional<std::string>& lifecycle) {
  if (lifecycle == "Approved") return 1.0;
  return 0.7;
}

double BaseWeight(double confidence, const std::optional<std::string>& sourceClass,
                  const std::optional<std::string>& lifecycle) {
  // Confidence 0.8, Observational and Approved give 0.8 x 0.6 x 1.0 = 0.48.
  return confidence * SourceClassWeight(sourceClass) * LifecycleWeight(lifecycle);
}

double TrustScore(std::uint64_t storedByAgent) {
  return static_cast<double>(storedByAgent) / (static_cast<double>(storedByAgent) + 1.0);
}

double ConflictScore(std::span<const double> shares) {
  // One share would divide by log(1), which is 0.
  if (shares.size() < 2) return 0.0;
  double entropy = 0.0;
  for (double p : shares) {
    // A zero share adds nothing, but 0 x log(0) would be NaN. Shares 0.75 and 0.25 score about
    // 0.811.
    if (p > 0) entropy -= p * std::log(p);
  }
  // Rounded to 12 decimal places: an even split is 1 and a lone claim 0, not a rounding error
  // away from them.
  double score = entropy / std::log(static_cast<double>(shares.size()));
  return std::clamp(std::round(score * 1e12) / 1e12, 0.0, 1.0);
}

std::string ResolutionFor(std::span<const double> shares) {
  if (shares.size() <= 1) return "Unanimous";
  double top = *std::max_element(shares.begin(), shares.end());
  // Exactly 0.75 is still "Contested".
  return top > 0.75 ? "Agreed" : "Contested";
}

}  // namespace norve::devserver
