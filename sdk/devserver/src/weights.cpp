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
  return confidence * SourceClassWeight(sourceClass) * LifecycleWeight(lifecycle);
}

double TrustScore(std::uint64_t storedByAgent) {
  return static_cast<double>(storedByAgent) / (static_cast<double>(storedByAgent) + 1.0);
}

double ConflictScore(std::span<const double> shares) {
  if (shares.size() < 2) return 0.0;
  double entropy = 0.0;
  for (double p : shares) {
    if (p > 0) entropy -= p * std::log(p);
  }
  return std::clamp(entropy / std::log(static_cast<double>(shares.size())), 0.0, 1.0);
}

std::string ResolutionFor(std::span<const double> shares) {
  if (shares.size() <= 1) return "Unanimous";
  double top = *std::max_element(shares.begin(), shares.end());
  return top > 0.75 ? "Agreed" : "Contested";
}

}  // namespace norve::devserver
