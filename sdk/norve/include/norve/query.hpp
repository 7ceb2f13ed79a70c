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

#include "norve/types.hpp"

namespace norve {

/// What to analyse.
struct SkepticQueryParams {
  std::string Subject;
  std::string Predicate;
};

struct SourceSummary {
  std::string SourceHash;                 ///< "source_hash"
  std::optional<std::string> VisualHash;  ///< "visual_hash"; absent when the server sent none

  friend bool operator==(const SourceSummary&, const SourceSummary&) = default;
};

struct AgentSummary {
  std::string AgentID;      ///< "agent_id"
  double TrustScore = 0.0;  ///< "trust_score"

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

  friend bool operator==(const SkepticResult&, const SkepticResult&) = default;
};

}  // namespace norve
