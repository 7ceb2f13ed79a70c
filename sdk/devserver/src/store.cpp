#include "store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "weights.hpp"

namespace norve::devserver {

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

Record MakeRecord(const Assertion& assertion, std::string objectJSON, const Digest& hash,
                  const Digest& agentKey) {
  Record r;
  r.hash = hash;
  r.agentKey = agentKey;
  r.subject = assertion.Subject;
  r.predicate = assertion.Predicate;
  r.objectJSON = std::move(objectJSON);
  r.confidence = assertion.Confidence;
  r.sourceClass = assertion.SourceClass;
  r.lifecycle = assertion.Lifecycle;
  HexDecodeInto(assertion.SourceHash, r.sourceHash);
  if (std::array<std::uint8_t, 8> visual;
      assertion.VisualHash && HexDecodeInto(*assertion.VisualHash, visual))
    r.visualHash = visual;
  return r;
}

// A pair with its own lock, and its claims by key. The keys view the groups' own texts, which
// never move or change, so a claim's text is kept once.
struct Store::Slot {
  mutable WriterFirstMutex mu;
  StoredPair pair;
  std::unordered_map<std::string_view, std::uint32_t> groupByKey;
  std::atomic<std::uint64_t> size{0};  // pair.count, readable without the lock
  ChangeOrder::iterator change;        // its entry in byChange_, under the store-wide lock
};

// What the store-wide step of an insert settled: where the record goes and who stored it.
struct Store::Admitted {
  Slot* slot = nullptr;  // null: a duplicate
  const StoredAgent* agent = nullptr;
};

Store::Store() = default;
Store::~Store() = default;

std::string Store::pairKey(std::string_view subject, std::string_view predicate) {
  // Length-prefixed, so that no choice of texts can make two pairs share a key.
  std::string key = std::to_string(subject.size());
  key += ':';
  key += subject;
  key += predicate;
  return key;
}

namespace {
std::uint64_t unixMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}
}  // namespace

Store::Admitted Store::admitLocked(const Record& record, std::uint64_t now) {
  if (!hashes_.insert(record.hash).second) return {};
  auto [agentIt, newAgent] = agentByKey_.try_emplace(record.agentKey, nullptr);
  if (newAgent) agentIt->second = &agents_.emplace_back(record.agentKey);
  agentIt->second->stored.fetch_add(1, std::memory_order_relaxed);

  std::string key = pairKey(record.subject, record.predicate);
  auto pairIt = pairs_.find(key);
  if (pairIt == pairs_.end()) {
    auto slot = std::make_unique<Slot>();
    slot->pair.subject = record.subject;
    slot->pair.predicate = record.predicate;
    pairIt = pairs_.emplace(std::move(key), std::move(slot)).first;
  }
  Slot* slot = pairIt->second.get();
  // The pair moves to the front of the change order: its entry is reused, and a new change is
  // always the last, so this costs no allocation and no search.
  const std::uint64_t seq = ++changes_;
  if (slot->change == ChangeOrder::iterator{}) {
    slot->change = byChange_.emplace_hint(byChange_.end(), seq, slot);
  } else {
    auto node = byChange_.extract(slot->change);
    node.key() = seq;
    slot->change = byChange_.insert(byChange_.end(), std::move(node));
  }
  slot->pair.updatedAt.store(now, std::memory_order_relaxed);
  return {slot, agentIt->second};
}

void Store::addToPair(const Record& record, const Admitted& admitted) {
  StoredItem item{};
  item.hash = record.hash;
  item.sourceHash = record.sourceHash;
  item.hasVisualHash = record.visualHash.has_value();
  if (record.visualHash) item.visualHash = *record.visualHash;
  item.agent = admitted.agent;
  item.baseWeight = BaseWeight(record.confidence, record.sourceClass, record.lifecycle);

  Slot& slot = *admitted.slot;
  std::unique_lock lock(slot.mu);
  StoredPair& pair = slot.pair;
  auto groupIt = slot.groupByKey.find(record.objectJSON);
  if (groupIt == slot.groupByKey.end()) {
    StoredGroup& group = pair.groups.emplace_back();
    group.key = record.objectJSON;
    groupIt = slot.groupByKey.emplace(group.key, static_cast<std::uint32_t>(pair.groups.size() - 1))
                  .first;
  }
  pair.groups[groupIt->second].items.push_back(item);
  pair.count++;
  slot.size.store(pair.count, std::memory_order_relaxed);
}

Store::Inserted Store::Insert(const Record& record) {
  Admitted admitted;
  {
    std::unique_lock lock(mu_);
    admitted = admitLocked(record, unixMillis());
  }
  if (!admitted.slot) return Inserted::Duplicate;
  // The store-wide lock is let go first: waiting for a pair that is being analysed must not hold
  // up inserts into other pairs.
  addToPair(record, admitted);
  return Inserted::Stored;
}

std::size_t Store::InsertAll(std::span<const Record> records) {
  std::vector<Admitted> admitted(records.size());
  {
    std::unique_lock lock(mu_);  // once for the whole batch
    std::uint64_t now = unixMillis();
    for (std::size_t i = 0; i < records.size(); ++i) admitted[i] = admitLocked(records[i], now);
  }
  std::size_t stored = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!admitted[i].slot) continue;
    addToPair(records[i], admitted[i]);
    ++stored;
  }
  return stored;
}

bool Store::Contains(const Digest& hash) const {
  std::shared_lock lock(mu_);
  return hashes_.contains(hash);
}

std::uint64_t Store::PairSize(std::string_view subject, std::string_view predicate) const {
  std::shared_lock lock(mu_);
  auto it = pairs_.find(pairKey(subject, predicate));
  return it == pairs_.end() ? 0 : it->second->size.load(std::memory_order_relaxed);
}

bool Store::ReadPair(std::string_view subject, std::string_view predicate,
                     const std::function<void(const StoredPair&)>& read) const {
  const Slot* slot = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = pairs_.find(pairKey(subject, predicate));
    if (it == pairs_.end()) return false;
    slot = it->second.get();  // slots are never removed
  }
  std::shared_lock lock(slot->mu);
  if (slot->pair.count == 0) return false;  // admitted, not yet added
  read(slot->pair);
  return true;
}

bool Store::copyChanges(std::uint64_t below, std::uint64_t low, std::size_t max,
                        std::vector<Change>& out, std::uint64_t& newest) const {
  std::shared_lock lock(mu_);
  newest = changes_;
  auto it = byChange_.lower_bound(below);
  for (std::size_t n = 0; n < max; ++n) {
    if (it == byChange_.begin()) return true;
    --it;
    if (it->first <= low) return true;
    out.push_back({it->first, it->second});
  }
  return false;
}

Store::Listing Store::ReadNewestPairs(const std::optional<ListingCursor>& from, std::size_t limit,
                                      const std::function<bool(const StoredPair&)>& keep,
                                      const std::function<void(const StoredPair&)>& read) const {
  // Entries copied under the store-wide lock at a time: microseconds of holding it.
  constexpr std::size_t kChunk = 256;
  ListingCursor at;
  if (from) {
    at = *from;
  } else {
    std::shared_lock lock(mu_);
    at = {changes_ + 1, changes_, 0};
  }
  std::vector<Change> chunk;
  chunk.reserve(kChunk);
  std::size_t used = 0;
  bool reachedLow = false;
  std::uint64_t newest = 0;
  // The next entry of the walk, or null once a pass has ended with no pair changed during it.
  // When a pass ends, every pair not reached yet has changed since, so the next pass takes them.
  auto next = [&]() -> const Change* {
    for (;;) {
      if (used < chunk.size()) return &chunk[used++];
      if (reachedLow) {
        if (newest <= at.high) return nullptr;
        at = {newest + 1, newest, at.high};
      }
      chunk.clear();
      used = 0;
      reachedLow = copyChanges(at.below, at.low, kChunk, chunk, newest);
    }
  };

  std::vector<const Slot*> kept;
  kept.reserve(std::min(limit, kChunk));
  Listing listing;
  ListingCursor resume = at;  // where the next page begins
  std::size_t peeked = 0;
  for (const Change* c; (c = next()) != nullptr;) {
    bool wanted = keep(c->slot->pair);  // subject and predicate never change: no lock needed
    if (kept.size() < limit) {
      if (wanted) kept.push_back(c->slot);
    } else if (wanted || ++peeked > kChunk) {
      // The page is full and another pair follows (or may: the look ahead is bounded, so that a
      // page costs what it lists, and the next page may then be empty).
      listing.next = resume;
      break;
    }
    at.below = c->seq;
    resume = at;
  }
  for (const Slot* slot : kept) {
    std::shared_lock lock(slot->mu);
    if (slot->pair.count > 0) read(slot->pair);  // else admitted, not yet added
  }
  return listing;
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  return {hashes_.size(), agents_.size()};
}

}  // namespace norve::devserver
