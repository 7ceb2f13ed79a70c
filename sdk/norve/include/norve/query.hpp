// Records of the skeptic analysis: the competing values asserted for one subject/predicate pair.
//
// Example:
//
//   auto r = client.Skeptic({.Subject = "Semaglutide", .Predicate = "muscle_effect"});
//   if (r && r->Status == "Contested") {
//     for (const norve::ClaimSummary& c : r->Claims) inspect(c.Value, c.WeightShare);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norve/export.hpp"
#include "norve/types.hpp"

NORVE_API_BEGIN
namespace norve {

/// What to analyse.
struct SkepticQueryParams {
  std::string Subject;    ///< "subject" of the query
  std::string Predicate;  ///< "predicate" of the query
};

/// The source of a competing value: the hashes of its representative assertion's source.
struct SourceSummary {
  std::string SourceHash;                 ///< "source_hash"
  std::optional<std::string> VisualHash;  ///< "visual_hash"; absent when the server sent none

  /// Equal when every member is equal.
  friend bool operator==(const SourceSummary&, const SourceSummary&) = default;
};

/// An agent that asserted a competing value, with the trust the server gives it.
struct AgentSummary {
  std::string AgentID;      ///< "agent_id"
  double TrustScore = 0.0;  ///< "trust_score"

  /// Equal when every member is equal.
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

/// One competing value.
struct ClaimSummary {
  ObjectValue Value;                           ///< "value"
  double WeightShare = 0.0;                    ///< "weight_share", 0 to 1
  std::uint32_t AssertionCount = 0;            ///< "assertion_count"
  std::string RepresentativeHash;              ///< "representative_hash"
  SourceSummary Source;                        ///< "source"
  std::vector<AgentSummary> SupportingAgents;  ///< "supporting_agents"

  /// Equal when every member is equal.
  friend bool operator==(const ClaimSummary&, const ClaimSummary&) = default;
};

/// The server's analysis, as read from GET /v1/skeptic.
struct SkepticResult {
  std::string Subject;               ///< "subject"
  std::string Predicate;             ///< "predicate"
  ResolutionStatus Status;           ///< "status"
  double ConflictScore = 0.0;        ///< "conflict_score": 0 unanimous, 1 greatest disagreement
  std::vector<ClaimSummary> Claims;  ///< "claims", in the server's order
  std::int64_t CandidatesCount = 0;  ///< "candidates_count"
  std::uint64_t ComputedAt = 0;      ///< "computed_at", in the server's units
  std::string LensName;              ///< "lens_name"

  /// Equal when every member is equal.
  friend bool operator==(const SkepticResult&, const SkepticResult&) = default;
};

}  // namespace norve
NORVE_API_END
