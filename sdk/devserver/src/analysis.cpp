#include "analysis.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include <norve/json.hpp>

#include "weights.hpp"

namespace norve::devserver {
namespace {

// One claim of the pair, as weighed while the pair's lock is held.
struct Tally {
  const StoredGroup* group;
  const StoredItem* representative;  // valid only under the lock
  std::uint32_t count;
  double weight;
  double share;
};

// How much one stored assertion counts. Whatever a row holds, a weight is finite and not
// negative, so shares are always numbers and every claim has a representative.
double weightOf(const StoredItem& item) {
  double w = item.baseWeight * TrustScore(item.agent->stored.load(std::memory_order_relaxed));
  return std::isfinite(w) && w > 0 ? w : 0.0;
}

std::vector<Tally> weigh(const StoredPair& pair) {
  std::vector<Tally> tallies;
  tallies.reserve(pair.groups.size());
  double total = 0;
  std::uint64_t count = 0;
  for (const StoredGroup& group : pair.groups) {
    Tally t{&group, nullptr, static_cast<std::uint32_t>(group.items.size()), 0, 0};
    double heaviest = -1;
    for (const StoredItem& item : group.items) {
      double w = weightOf(item);
      t.weight += w;
      if (w > heaviest) heaviest = w, t.representative = &item;  // the first of equals
    }
    total += t.weight;
    count += t.count;
    tallies.push_back(t);
  }
  // Shares by weight; when every weight is zero, by assertion count instead.
  for (Tally& t : tallies)
    t.share =
        total > 0 && std::isfinite(total)
            ? t.weight / total
            : static_cast<double>(t.count) / static_cast<double>(std::max<std::uint64_t>(count, 1));
  return tallies;
}

std::vector<double> sharesOf(std::span<const Tally> tallies) {
  std::vector<double> shares;
  shares.reserve(tallies.size());
  for (const Tally& t : tallies) shares.push_back(t.share);
  return shares;
}

// Largest share first; equal shares by assertion count, then by the object's JSON text.
bool heavierFirst(const Tally& a, const Tally& b) {
  if (a.share != b.share) return a.share > b.share;
  if (a.count != b.count) return a.count > b.count;
  return a.group->key < b.group->key;
}

void appendText(std::string& out, std::string_view text) {
  auto json = ToJSON(Value(std::string(text)));
  out += json ? *json : "\"\"";
}

void appendNumber(std::string& out, double number) {
  auto json = ToJSON(number);
  out += json ? *json : "0";
}

struct Backer {
  const StoredAgent* agent;
  std::uint64_t stored;  // the agent's count when the pair was read: its trust
};

// What a listed claim needs once the lock is let go.
struct Listed {
  StoredItem representative;
  std::vector<Backer> backers;
};

// One ClaimSummary, members in the SDK's order; the value is the stored JSON text itself.
void appendClaim(std::string& out, const Tally& t, Listed& listed) {
  const StoredItem& r = listed.representative;
  out += "{\"value\":";
  out += t.group->key;
  out += ",\"weight_share\":";
  appendNumber(out, t.share);
  out += ",\"assertion_count\":";
  out += std::to_string(t.count);
  out += ",\"representative_hash\":\"";
  out += HexEncode(r.hash);
  out += "\",\"source\":{\"source_hash\":\"";
  out += HexEncode(r.sourceHash);
  out += '"';
  if (r.hasVisualHash) {
    out += ",\"visual_hash\":\"";
    out += HexEncode(r.visualHash);
    out += '"';
  }
  out += "},\"supporting_agents\":[";
  // Each agent once; most trusted first, equal trust in agent id order (hex order is byte order).
  std::vector<Backer>& agents = listed.backers;
  std::sort(agents.begin(), agents.end(),
            [](const Backer& a, const Backer& b) { return a.agent < b.agent; });
  agents.erase(std::unique(agents.begin(), agents.end(),
                           [](const Backer& a, const Backer& b) { return a.agent == b.agent; }),
               agents.end());
  std::size_t named = std::min(kMaxSupportingAgents, agents.size());
  std::partial_sort(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(named),
                    agents.end(), [](const Backer& a, const Backer& b) {
                      return a.stored != b.stored ? a.stored > b.stored
                                                  : a.agent->key < b.agent->key;
                    });
  for (std::size_t k = 0; k < named; ++k) {
    if (k) out += ',';
    out += "{\"agent_id\":\"";
    out += HexEncode(agents[k].agent->key);
    out += "\",\"trust_score\":";
    appendNumber(out, TrustScore(agents[k].stored));
    out += '}';
  }
  out += "]}";
}

// Room kept in the budget for the members after the claims.
constexpr std::size_t kTailBytes = 256;

}  // namespace

std::optional<std::string> AnalysisJSON(const Store& store, std::string_view subject,
                                        std::string_view predicate, std::uint64_t computedAt,
                                        std::size_t budget) {
  std::vector<Tally> tallies;
  std::vector<Listed> listed;  // the claims that may be listed, in the reply's order
  std::uint64_t candidates = 0;
  // Only the pair's state is read under its lock; the reply is written after it is let go.
  bool found = store.ReadPair(subject, predicate, [&](const StoredPair& pair) {
    candidates = pair.count;
    tallies = weigh(pair);
    std::size_t shown = std::min(kMaxClaims, tallies.size());
    std::partial_sort(tallies.begin(), tallies.begin() + static_cast<std::ptrdiff_t>(shown),
                      tallies.end(), heavierFirst);
    listed.resize(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      listed[i].representative = *tallies[i].representative;
      listed[i].backers.reserve(tallies[i].count);
      for (const StoredItem& item : tallies[i].group->items)
        listed[i].backers.push_back(
            {item.agent, item.agent->stored.load(std::memory_order_relaxed)});
    }
  });
  if (!found) return std::nullopt;

  std::vector<double> shares = sharesOf(tallies);
  std::string out = "{\"subject\":";
  appendText(out, subject);
  out += ",\"predicate\":";
  appendText(out, predicate);
  out += ",\"status\":";
  appendText(out, ResolutionFor(shares));
  out += ",\"conflict_score\":";
  appendNumber(out, ConflictScore(shares));
  out += ",\"claims\":[";
  std::string claim;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    claim.clear();
    appendClaim(claim, tallies[i], listed[i]);
    if (i > 0 && out.size() + 1 + claim.size() + kTailBytes > budget) break;
    if (i > 0) out += ',';
    out += claim;
  }
  out += "],\"candidates_count\":";
  out += std::to_string(candidates);
  out += ",\"computed_at\":";
  out += std::to_string(computedAt);
  out += ",\"lens_name\":\"weighted-consensus\"}";
  return out;
}

namespace {

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A whole decimal number, digits only.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

FoldedMatcher::FoldedMatcher(std::string_view part) : part_(part), fail_(part.size(), 0) {
  for (char& c : part_) c = fold(c);
  for (std::size_t i = 1, k = 0; i < part_.size(); ++i) {
    while (k > 0 && part_[i] != part_[k]) k = fail_[k - 1];
    if (part_[i] == part_[k]) ++k;
    fail_[i] = static_cast<std::uint32_t>(k);
  }
}

bool FoldedMatcher::In(std::string_view text) const {
  if (part_.empty()) return true;
  // Each byte of the text moves the match forward once or falls back along the borders, which
  // together never exceed the bytes read: at most 2 steps per byte.
  std::size_t k = 0;
  for (char raw : text) {
    char c = fold(raw);
    while (k > 0 && c != part_[k]) k = fail_[k - 1];
    if (c == part_[k] && ++k == part_.size()) return true;
  }
  return false;
}

std::optional<Store::ListingCursor> ParseListingCursor(std::string_view text) {
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto below = decimal(text.substr(0, first));
  auto high = decimal(text.substr(first + 1, second - first - 1));
  auto low = decimal(text.substr(second + 1));
  if (!below || !high || !low || *low > *high || *high == UINT64_MAX || *below > *high + 1)
    return std::nullopt;
  return Store::ListingCursor{*below, *high, *low};
}

Store::ListingPage PairsPage(const Store& store, const PairsQuery& query) {
  if (query.filter.empty()) return store.NewestPairs(query.cursor, query.limit);
  const FoldedMatcher matcher(query.filter);
  return store.FindPairs(query.cursor, query.limit, [&](const StoredPair& pair) {
    return matcher.In(pair.subject) || matcher.In(pair.predicate);
  });
}

std::string PairsJSON(const Store& store, const PairsQuery& query) {
  return PairsJSON(store, PairsPage(store, query));
}

std::string PairsJSON(const Store& store, const Store::ListingPage& page) {
  std::string out = "{\"pairs\":[";
  bool first = true;
  store.ReadPage(page, [&](const StoredPair& pair) {
    std::vector<Tally> tallies = weigh(pair);
    std::vector<double> shares = sharesOf(tallies);
    std::vector<const StoredAgent*> agents;
    agents.reserve(pair.count);
    for (const StoredGroup& g : pair.groups)
      for (const StoredItem& item : g.items) agents.push_back(item.agent);
    std::sort(agents.begin(), agents.end());
    auto distinct = std::unique(agents.begin(), agents.end()) - agents.begin();
    if (!first) out += ',';
    first = false;
    out += "{\"subject\":";
    appendText(out, pair.subject);
    out += ",\"predicate\":";
    appendText(out, pair.predicate);
    out += ",\"assertions\":";
    out += std::to_string(pair.count);
    out += ",\"agents\":";
    out += std::to_string(distinct);
    out += ",\"status\":";
    appendText(out, ResolutionFor(shares));
    out += ",\"conflict_score\":";
    appendNumber(out, ConflictScore(shares));
    out += ",\"updated_at\":";
    out += std::to_string(pair.updatedAt.load(std::memory_order_relaxed));
    out += '}';
  });
  out += "],\"next\":";
  if (const auto& next = page.next) {
    out += '"';
    out += std::to_string(next->below);
    out += '.';
    out += std::to_string(next->high);
    out += '.';
    out += std::to_string(next->low);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace norve::devserver
