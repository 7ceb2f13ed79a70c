#include "store.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>

#include "weights.hpp"

namespace norve::devserver {

std::size_t Store::DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h;  // the digests are cryptographic hashes already
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::string Store::pairKey(std::string_view subject, std::string_view predicate) {
  // Length-prefixed, so that no choice of texts can make two pairs share a key.
  std::string key = std::to_string(subject.size());
  key += ':';
  key += subject;
  key += predicate;
  return key;
}

Store::Inserted Store::Insert(const Assertion& assertion, std::string_view objectJSON,
                              const Digest& hash, const Digest& agentKey) {
  Item item{};
  item.hash = hash;
  HexDecode(assertion.SourceHash, item.sourceHash);
  item.hasVisualHash = assertion.VisualHash && HexDecode(*assertion.VisualHash, item.visualHash);
  item.baseWeight = BaseWeight(assertion.Confidence, assertion.SourceClass, assertion.Lifecycle);
  std::string key = pairKey(assertion.Subject, assertion.Predicate);

  std::unique_lock lock(mu_);
  if (!hashes_.insert(hash).second) return Inserted::Duplicate;
  auto [agentIt, newAgent] =
      agentByKey_.try_emplace(agentKey, static_cast<std::uint32_t>(agents_.size()));
  if (newAgent) agents_.push_back({agentKey, 0});
  item.agent = agentIt->second;
  agents_[item.agent].stored++;

  auto pairIt = pairs_.find(key);
  if (pairIt == pairs_.end()) pairIt = pairs_.emplace(std::move(key), Pair{}).first;
  Pair& pair = pairIt->second;
  // Looked up by view first: most assertions join a group that exists, and then no key is built.
  auto groupIt = pair.groupByKey.find(objectJSON);
  if (groupIt == pair.groupByKey.end()) {
    groupIt = pair.groupByKey
                  .emplace(std::string(objectJSON), static_cast<std::uint32_t>(pair.groups.size()))
                  .first;
    pair.groups.push_back({std::string(objectJSON), assertion.Object, {}});
  }
  pair.groups[groupIt->second].items.push_back(item);
  pair.count++;
  return Inserted::Stored;
}

std::optional<SkepticResult> Store::Analyse(std::string_view subject, std::string_view predicate,
                                            std::uint64_t computedAt) const {
  struct Tally {
    const Group* group = nullptr;
    double weight = 0;
    const Item* representative = nullptr;
    double representativeWeight = -1;
    std::vector<std::uint32_t> agents;
  };
  std::string key = pairKey(subject, predicate);

  std::shared_lock lock(mu_);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return std::nullopt;
  const Pair& pair = it->second;

  std::vector<Tally> tallies;
  tallies.reserve(pair.groups.size());
  double total = 0;
  for (const Group& group : pair.groups) {
    Tally& t = tallies.emplace_back();
    t.group = &group;
    for (const Item& item : group.items) {
      double w = item.baseWeight * TrustScore(agents_[item.agent].stored);
      t.weight += w;
      if (w > t.representativeWeight) t.representativeWeight = w, t.representative = &item;
      t.agents.push_back(item.agent);
    }
    total += t.weight;
  }

  // Shares by weight; when every weight is zero, by assertion count instead.
  std::vector<double> shares;
  for (const Tally& t : tallies) {
    shares.push_back(total > 0 ? t.weight / total
                               : static_cast<double>(t.group->items.size()) /
                                     static_cast<double>(pair.count));
  }
  std::vector<std::size_t> order(tallies.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (shares[a] != shares[b]) return shares[a] > shares[b];
    if (tallies[a].group->items.size() != tallies[b].group->items.size())
      return tallies[a].group->items.size() > tallies[b].group->items.size();
    return tallies[a].group->key < tallies[b].group->key;
  });

  SkepticResult r;
  r.Subject = std::string(subject);
  r.Predicate = std::string(predicate);
  r.Status = ResolutionFor(shares);
  r.ConflictScore = ConflictScore(shares);
  r.CandidatesCount = static_cast<std::int64_t>(pair.count);
  r.ComputedAt = computedAt;
  r.LensName = "weighted-consensus";
  for (std::size_t i : order) {
    Tally& t = tallies[i];
    ClaimSummary& c = r.Claims.emplace_back();
    c.Value = t.group->object;
    c.WeightShare = shares[i];
    c.AssertionCount = static_cast<std::uint32_t>(t.group->items.size());
    c.RepresentativeHash = HexEncode(t.representative->hash);
    c.Source.SourceHash = HexEncode(t.representative->sourceHash);
    if (t.representative->hasVisualHash)
      c.Source.VisualHash = HexEncode(t.representative->visualHash);
    std::sort(t.agents.begin(), t.agents.end());
    t.agents.erase(std::unique(t.agents.begin(), t.agents.end()), t.agents.end());
    for (std::uint32_t a : t.agents)
      c.SupportingAgents.push_back({HexEncode(agents_[a].key), TrustScore(agents_[a].stored)});
    // Most trusted first; equal trust in agent id order.
    std::sort(c.SupportingAgents.begin(), c.SupportingAgents.end(),
              [](const AgentSummary& a, const AgentSummary& b) {
                return a.TrustScore != b.TrustScore ? a.TrustScore > b.TrustScore
                                                    : a.AgentID < b.AgentID;
              });
  }
  return r;
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  return {hashes_.size(), agents_.size()};
}

}  // namespace norve::devserver
