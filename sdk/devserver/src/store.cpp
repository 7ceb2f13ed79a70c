#include "store.hpp"

#include <algorithm>
#include <mutex>

#include <norve/json.hpp>

#include "weights.hpp"

namespace norve::devserver {
namespace {

// The object as the SDK reads it from a request body, so that a value read back from storage is
// the very value that was received (a number stays a 64-bit float, and so on).
ObjectValue objectFromJSON(const std::string& objectJSON) {
  Assertion holder;
  if (!FromJSON("{\"object\":" + objectJSON + "}", holder)) return {};
  return std::move(holder.Object);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
WriterFirstMutex::~WriterFirstMutex() {
  pthread_rwlock_destroy(&lock_);
}
void WriterFirstMutex::lock() {
  pthread_rwlock_wrlock(&lock_);
}
void WriterFirstMutex::unlock() {
  pthread_rwlock_unlock(&lock_);
}
void WriterFirstMutex::lock_shared() {
  pthread_rwlock_rdlock(&lock_);
}
void WriterFirstMutex::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

Record MakeRecord(Assertion assertion, std::string objectJSON, const Digest& hash,
                  const Digest& agentKey) {
  Record r;
  r.hash = hash;
  r.agentKey = agentKey;
  r.subject = std::move(assertion.Subject);
  r.predicate = std::move(assertion.Predicate);
  r.objectJSON = std::move(objectJSON);
  r.object = std::move(assertion.Object);
  r.confidence = assertion.Confidence;
  r.sourceClass = std::move(assertion.SourceClass);
  r.lifecycle = std::move(assertion.Lifecycle);
  HexDecode(assertion.SourceHash, r.sourceHash);
  if (std::array<std::uint8_t, 8> visual;
      assertion.VisualHash && HexDecode(*assertion.VisualHash, visual))
    r.visualHash = visual;
  return r;
}

std::string Store::pairKey(std::string_view subject, std::string_view predicate) {
  // Length-prefixed, so that no choice of texts can make two pairs share a key.
  std::string key = std::to_string(subject.size());
  key += ':';
  key += subject;
  key += predicate;
  return key;
}

Store::Inserted Store::Insert(const Record& record) {
  Prepared p = prepare(record);
  std::unique_lock lock(mu_);
  return insertLocked(record, std::move(p));
}

std::size_t Store::InsertAll(std::span<const Record> records) {
  std::vector<Prepared> prepared;
  prepared.reserve(records.size());
  for (const Record& r : records) prepared.push_back(prepare(r));
  std::size_t stored = 0;
  std::unique_lock lock(mu_);  // once for the whole batch
  for (std::size_t i = 0; i < records.size(); ++i)
    stored += insertLocked(records[i], std::move(prepared[i])) == Inserted::Stored;
  return stored;
}

Store::Prepared Store::prepare(const Record& record) {
  Prepared p{};
  p.item.hash = record.hash;
  p.item.sourceHash = record.sourceHash;
  p.item.hasVisualHash = record.visualHash.has_value();
  if (record.visualHash) p.item.visualHash = *record.visualHash;
  p.item.baseWeight = BaseWeight(record.confidence, record.sourceClass, record.lifecycle);
  p.key = pairKey(record.subject, record.predicate);
  return p;
}

Store::Inserted Store::insertLocked(const Record& record, Prepared p) {
  Item& item = p.item;
  if (!hashes_.insert(record.hash).second) return Inserted::Duplicate;
  auto [agentIt, newAgent] =
      agentByKey_.try_emplace(record.agentKey, static_cast<std::uint32_t>(agents_.size()));
  if (newAgent) agents_.push_back({record.agentKey, 0});
  item.agent = agentIt->second;
  agents_[item.agent].stored++;

  auto pairIt = pairs_.find(p.key);
  if (pairIt == pairs_.end()) pairIt = pairs_.emplace(std::move(p.key), Pair{}).first;
  Pair& pair = pairIt->second;
  // Looked up by view first: most assertions join a group that exists, and then no key is built.
  auto groupIt = pair.groupByKey.find(record.objectJSON);
  if (groupIt == pair.groupByKey.end()) {
    groupIt =
        pair.groupByKey.emplace(record.objectJSON, static_cast<std::uint32_t>(pair.groups.size()))
            .first;
    pair.groups.push_back({record.objectJSON,
                           record.object ? *record.object : objectFromJSON(record.objectJSON),
                           {}});
  }
  pair.groups[groupIt->second].items.push_back(item);
  pair.count++;
  return Inserted::Stored;
}

bool Store::Contains(const Digest& hash) const {
  std::shared_lock lock(mu_);
  return hashes_.contains(hash);
}

std::optional<SkepticResult> Store::Analyse(std::string_view subject, std::string_view predicate,
                                            std::uint64_t computedAt) const {
  struct Tally {
    const Group* group;
    const Item* representative;  // valid only under the lock
    std::uint32_t count;
    double weight;
    double share;
  };
  struct Backer {
    const Agent* agent;
    std::uint64_t stored;  // the agent's count when the pair was read: its trust
  };
  struct Listed {
    Item representative;  // copied: a group's items may move once the lock is released
    std::vector<Backer> backers;
  };
  std::vector<Tally> tallies;
  std::vector<Listed> listed;  // the claims of the reply, in its order
  std::uint64_t candidates = 0;
  std::string key = pairKey(subject, predicate);

  {
    // Only the pair's state is read under the lock; the reply is built after it is released.
    std::shared_lock lock(mu_);
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    const Pair& pair = it->second;
    candidates = pair.count;

    tallies.reserve(pair.groups.size());
    double total = 0;
    for (const Group& group : pair.groups) {
      Tally t{&group, nullptr, static_cast<std::uint32_t>(group.items.size()), 0, 0};
      double heaviest = -1;
      for (const Item& item : group.items) {
        double w = item.baseWeight * TrustScore(agents_[item.agent].stored);
        t.weight += w;
        if (w > heaviest) heaviest = w, t.representative = &item;  // the first of equals
      }
      total += t.weight;
      tallies.push_back(t);
    }
    // Shares by weight; when every weight is zero, by assertion count instead.
    for (Tally& t : tallies)
      t.share = total > 0 ? t.weight / total
                          : static_cast<double>(t.count) / static_cast<double>(pair.count);

    // Largest share first; equal shares by assertion count, then by the object's JSON text. Only
    // the listed claims are put in order.
    std::size_t shown = std::min(kMaxClaims, tallies.size());
    std::partial_sort(tallies.begin(), tallies.begin() + static_cast<std::ptrdiff_t>(shown),
                      tallies.end(), [](const Tally& a, const Tally& b) {
                        if (a.share != b.share) return a.share > b.share;
                        if (a.count != b.count) return a.count > b.count;
                        return a.group->key < b.group->key;
                      });
    listed.resize(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      listed[i].representative = *tallies[i].representative;
      listed[i].backers.reserve(tallies[i].count);
      for (const Item& item : tallies[i].group->items) {
        const Agent& agent = agents_[item.agent];
        listed[i].backers.push_back({&agent, agent.stored});
      }
    }
  }

  std::vector<double> shares;
  shares.reserve(tallies.size());
  for (const Tally& t : tallies) shares.push_back(t.share);

  SkepticResult r;
  r.Subject = std::string(subject);
  r.Predicate = std::string(predicate);
  r.Status = ResolutionFor(shares);
  r.ConflictScore = ConflictScore(shares);
  r.CandidatesCount = static_cast<std::int64_t>(candidates);
  r.ComputedAt = computedAt;
  r.LensName = "weighted-consensus";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Tally& t = tallies[i];
    const Item& representative = listed[i].representative;
    ClaimSummary& c = r.Claims.emplace_back();
    c.Value = t.group->object;
    c.WeightShare = t.share;
    c.AssertionCount = t.count;
    c.RepresentativeHash = HexEncode(representative.hash);
    c.Source.SourceHash = HexEncode(representative.sourceHash);
    if (representative.hasVisualHash) c.Source.VisualHash = HexEncode(representative.visualHash);

    // Each agent once; most trusted first, equal trust in agent id order (hex order is byte order).
    std::vector<Backer>& agents = listed[i].backers;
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
    for (std::size_t k = 0; k < named; ++k)
      c.SupportingAgents.push_back({HexEncode(agents[k].agent->key), TrustScore(agents[k].stored)});
  }
  return r;
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  return {hashes_.size(), agents_.size()};
}

}  // namespace norve::devserver
