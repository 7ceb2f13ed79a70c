// How much one assertion counts in an analysis, and how a set of weight shares is summed up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace norve::devserver {

/// Clinical 1.0, Observational 0.6, Anecdotal 0.3; any other class, or none, 0.3.
double SourceClassWeight(const std::optional<std::string>& sourceClass);
/// Approved 1.0, Proposed 0.7; any other stage, or none, 0.7.
double LifecycleWeight(const std::optional<std::string>& lifecycle);
/// confidence x source class weight x lifecycle weight: everything about an assertion that does
/// not change once it is stored.
double BaseWeight(double confidence, const std::optional<std::string>& sourceClass,
                  const std::optional<std::string>& lifecycle);
/// n / (n + 1) for an agent that has stored n assertions: a track record earns trust, and a first
/// assertion counts half.
double TrustScore(std::uint64_t storedByAgent);

/// Normalised entropy of the shares, to 12 decimal places: 0 for a single value, 1 for an even
/// split.
double ConflictScore(std::span<const double> shares);
/// "Unanimous" for one value, "Agreed" when the largest share is above 0.75, else "Contested".
std::string ResolutionFor(std::span<const double> shares);

}  // namespace norve::devserver
