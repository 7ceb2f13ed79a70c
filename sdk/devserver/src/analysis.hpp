// The skeptic analysis: weighs a pair's stored records into competing claims, their shares, a
// conflict score and a status, and writes the reply. The store (store.hpp) only holds records.
//
//   auto body = AnalysisJSON(store, "Semaglutide", "muscle_effect", nowMillis);
//   if (!body) return notFound();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace norve::devserver {

/// An analysis lists at most this many claims (the heaviest); "candidates_count" still counts
/// every assertion of the pair, and the shares, conflict score and status cover all claims.
inline constexpr std::size_t kMaxClaims = 100;
/// A claim lists at most this many supporting agents (the most trusted).
inline constexpr std::size_t kMaxSupportingAgents = 100;
/// A reply lists claims, in order, while it stays within this many bytes (the first claim is
/// always listed: one claim's object is at most a request body).
inline constexpr std::size_t kReplyBudget = 2 << 20;

/// The JSON text of the pair's skeptic analysis (a SkepticResult in the SDK's text form), or
/// nothing when the pair has no assertions.
std::optional<std::string> AnalysisJSON(const Store& store, std::string_view subject,
                                        std::string_view predicate, std::uint64_t computedAt,
                                        std::size_t budget = kReplyBudget);

/// What a listing of pairs asks for.
struct PairsQuery {
  std::size_t limit = 50;
  std::optional<Store::ListingCursor> cursor;  // none: a new listing; else the page before's "next"
  std::string filter;  // a part of the subject or predicate, letter case ignored
};
inline constexpr std::size_t kMaxPairsLimit = 500;
inline constexpr std::size_t kMaxPairsFilter = 256;

/// The cursor that a listing's "next" names ("BELOW.HIGH.LOW"), or nothing when `text` is not one
/// that a listing could have given.
std::optional<Store::ListingCursor> ParseListingCursor(std::string_view text);

/// Finds `part` in texts, ASCII letter case ignored, in time linear in the text (Knuth-Morris-
/// Pratt over the folded bytes), so that no choice of texts makes a search slow.
///
///   FoldedMatcher m("sema");
///   m.In("Semaglutide");   // true
class FoldedMatcher {
 public:
  explicit FoldedMatcher(std::string_view part);
  bool In(std::string_view text) const;

 private:
  std::string part_;                 // folded
  std::vector<std::uint32_t> fail_;  // longest proper border of part_[0..i]
};

/// The page a listing asks for. Without a filter it copies only the page's entries (cheap enough
/// for an event loop); with one it looks at every pair, without holding up inserts.
Store::ListingPage PairsPage(const Store& store, const PairsQuery& query);
/// {"pairs":[{"subject","predicate","assertions","agents","status","conflict_score",
/// "updated_at"}...],"next":cursor or null}, newest change first: each pair of `page` weighed.
std::string PairsJSON(const Store& store, const Store::ListingPage& page);
/// Both steps.
std::string PairsJSON(const Store& store, const PairsQuery& query);

}  // namespace norve::devserver
