/*
 * Builds the whole analysis report as one string: a heading and summary figures, a block per claim
 * in the order given, and an interpretation chosen by the status. Numbers go through appendf,
 * which formats printf-style onto the end of the string, while texts are appended directly. Claim
 * values are rendered by FormatValue and hashes and agent ids are cut by abbreviated. The heading
 * is fixed, so the result's own subject and predicate do not appear.
 */
#include "report.hpp"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "format_value.hpp"

namespace skeptic {
namespace {

// Measures the formatted text first, then writes it in place, so no fixed buffer limits its
// length. If the measuring call fails or yields nothing, out stays as it was. The attribute lets
// the compiler check the arguments against the format, which is parameter 2.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring call uses up args, so the second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (n > 0) {
    std::size_t old = out.size();
    // vsnprintf also writes a closing zero byte; room is made for it here and the last resize
    // drops it.
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, fmt, again);
    out.resize(old + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// The first 16 characters followed by "..."; a shorter text is shown whole, still with "...".
std::string abbreviated(std::string_view text) {
  std::string out(text.substr(0, 16));
  out += "...";
  return out;
}

}  // namespace

std::string FormatReport(const norve::SkepticResult& r) {
  std::string out = "=== Skeptic Analysis: Semaglutide muscle_effect ===\n\n";
  // Texts are appended whole rather than through %s, which would stop at a zero byte.
  out.append("Status: ").append(r.Status).append("\n");
  appendf(out, "Conflict Score: %.2f (0.0=unanimous, 1.0=chaos)\n", r.ConflictScore);
  appendf(out, "Candidates Considered: %lld\n", static_cast<long long>(r.CandidatesCount));
  appendf(out, "Computed At: %llu\n\n", static_cast<unsigned long long>(r.ComputedAt));
  out += "Competing Claims:\n\n";
  int number = 0;
  for (const norve::ClaimSummary& claim : r.Claims) {
    appendf(out, "Claim #%d: ", ++number);
    out.append(FormatValue(claim.Value.Value)).append("\n");
    appendf(out, "  Weight Share: %.1f%%\n", claim.WeightShare * 100);
    appendf(out, "  Assertions: %u\n", static_cast<unsigned>(claim.AssertionCount));
    out.append("  Representative: ").append(abbreviated(claim.RepresentativeHash)).append("\n");
    out.append("  Source: ").append(abbreviated(claim.Source.SourceHash)).append("\n");
    // Without agents the sub-heading is left out too.
    if (!claim.SupportingAgents.empty()) {
      out += "  Supporting Agents:\n";
      for (const norve::AgentSummary& agent : claim.SupportingAgents) {
        out.append("    - ").append(abbreviated(agent.AgentID));
        appendf(out, " (trust: %.2f)\n", agent.TrustScore);
      }
    }
    out += '\n';
  }
  out += "=== Interpretation ===\n\n";
  // The comparison is exact and case-sensitive. Another status, "contested" for instance, still
  // shows in the Status line but leaves the interpretation empty.
  if (r.Status == "Unanimous") {
    out += "\u2713 Unanimous: All sources agree on the same value.\n";
    out += "  You can trust this result with high confidence.\n";
  } else if (r.Status == "Agreed") {
    out += "\u26A0 Agreed: Strong majority (>75%) agrees, but some dissent exists.\n";
    out += "  The consensus is likely reliable, but review minority claims.\n";
  } else if (r.Status == "Contested") {
    out += "\u26A0\uFE0F Contested: No clear consensus. Significant disagreement exists.\n";
    out += "  DO NOT rely on any single answer. Review all claims and sources.\n";
    out += "  This requires human judgment or additional research.\n";
  }
  return out;
}

}  // namespace skeptic
