#include "store.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "weights.hpp"

namespace norve::devserver {

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind a waiting writer goes ahead of new readers, so overlapping reads cannot starve
  // an insert. The price is that a thread must not take the shared lock again while holding it:
  // with a writer queued in between, it would deadlock.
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
  // An absent visual hash, or one that does not decode, leaves the field unset instead of failing
  // the record.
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
  std::atomic<std::uint64_t> seq{0};   // its last change: written under the store-wide lock
};

Store::PairTable::~PairTable() {
  for (const Slot** block : blocks_) delete[] block;
}

namespace {
// Entry i of the table is in block bit_width(i + 1024) - 11, at the offset past that block's start.
constexpr std::size_t kFirstBlock = 1024;
std::size_t blockOf(std::size_t i) {
  return static_cast<std::size_t>(std::bit_width(i + kFirstBlock)) - 11;
}
std::size_t offsetOf(std::size_t i, std::size_t block) {
  return i + kFirstBlock - (kFirstBlock << block);
}
}  // namespace

void Store::PairTable::Append(const Slot* slot) {
  std::size_t i = size_.load(std::memory_order_relaxed);
  std::size_t block = blockOf(i);
  if (!blocks_[block]) blocks_[block] = new const Slot*[kFirstBlock << block];
  blocks_[block][offsetOf(i, block)] = slot;
  size_.store(i + 1, std::memory_order_release);  // publishes the entry and its block
}

const Store::Slot* Store::PairTable::At(std::size_t i) const {
  std::size_t block = blockOf(i);
  return blocks_[block][offsetOf(i, block)];
}

// What the store-wide step of an insert settled: where the record goes and who stored it.
struct Store::Admitted {
  Slot* slot = nullptr;  // null: a duplicate
  const StoredAgent* agent = nullptr;
};

Store::Store() = default;
Store::~Store() = default;

// For example, "ab" and "c" give "2:abc", while "a" and "bc" give "1:abc".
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
    table_.Append(pairIt->second.get());
  }
  Slot* slot = pairIt->second.get();
  // The pair moves to the front of the change order: its entry is reused, and a new change is
  // always the last, so this costs no allocation and no search.
  const std::uint64_t seq = changes_.load(std::memory_order_relaxed) + 1;
  changes_.store(seq, std::memory_order_relaxed);
  // Released after changes_: a search that sees this change of the pair then sees changes_ at
  // least as far.
  slot->seq.store(seq, std::memory_order_release);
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

// Needs a non-null slot. The item is built before locking, to keep the exclusive section short.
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
    // The map key must view group.key, not the record's text, which may be gone after the call. A
    // third distinct object gets index 2.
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

// Returns how many records were new. A hash repeated within the batch is admitted once: A, A, B
// into an empty store gives 2.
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

// True from admission on, which can be slightly before the item shows up in its pair.
bool Store::Contains(const Digest& hash) const {
  std::shared_lock lock(mu_);
  return hashes_.contains(hash);
}

std::uint64_t Store::PairSize(std::string_view subject, std::string_view predicate) const {
  std::shared_lock lock(mu_);
  auto it = pairs_.find(pairKey(subject, predicate));
  return it == pairs_.end() ? 0 : it->second->size.load(std::memory_order_relaxed);
}

// The callback runs under the pair's shared lock: inserts into this pair wait for it, and it must
// not insert into or read the same pair again through the store.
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
  newest = changes_.load(std::memory_order_relaxed);
  auto it = byChange_.lower_bound(below);
  for (std::size_t n = 0; n < max; ++n) {
    if (it == byChange_.begin()) return true;
    --it;
    if (it->first <= low) return true;
    out.push_back({it->first, it->second});
  }
  return false;
}

namespace {
Store::ListingCursor newListing(std::uint64_t newest) {
  return {newest + 1, newest, 0};
}
}  // namespace

// A pass walks down from `below` to `low`; when it ends, every pair it has not reached has changed
// since the pass began, so the next pass takes the changes after `high`. The listing ends with a
// pass during which nothing changed.
Store::ListingPage Store::NewestPairs(const std::optional<ListingCursor>& from,
                                      std::size_t limit) const {
  ListingCursor at = from ? *from : newListing(changes_.load(std::memory_order_acquire));
  ListingPage page;
  std::vector<Change> chunk;
  const std::size_t chunkSize = std::clamp<std::size_t>(limit + 1, 2, 512);
  for (;;) {
    chunk.clear();
    std::uint64_t newest = 0;
    bool reachedLow = copyChanges(at.below, at.low, chunkSize, chunk, newest);
    for (const Change& c : chunk) {
      if (page.pairs.size() == limit) {
        page.next = at;  // another pair follows
        return page;
      }
      page.pairs.push_back(c.slot);
      at.below = c.seq;
    }
    if (!reachedLow) continue;
    if (newest <= at.high) return page;  // no pair changed during the pass: the end
    at = {newest + 1, newest, at.high};
  }
}

Store::ListingPage Store::FindPairs(const std::optional<ListingCursor>& from, std::size_t limit,
                                    const std::function<bool(const StoredPair&)>& keep) const {
  ListingCursor at = from ? *from : newListing(changes_.load(std::memory_order_acquire));
  ListingPage page;
  std::vector<Change> found;
  // Each pass looks at every pair once; a page takes a few passes at most (more are only needed
  // while pairs keep changing), then says where the next page goes on.
  for (int passes = 0; passes < 4; ++passes) {
    found.clear();
    const std::size_t n = table_.Size();
    for (std::size_t i = 0; i < n; ++i) {
      const Slot* slot = table_.At(i);
      std::uint64_t seq = slot->seq.load(std::memory_order_acquire);
      if (seq > at.low && seq < at.below && keep(slot->pair)) found.push_back({seq, slot});
    }
    // Read after the pairs: a pair not reached, whose change came after `high`, is at most this.
    const std::uint64_t newest = changes_.load(std::memory_order_acquire);
    const std::size_t room = limit - page.pairs.size();
    const std::size_t shown = std::min(room, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(shown),
                      found.end(), [](const Change& a, const Change& b) { return a.seq > b.seq; });
    for (std::size_t k = 0; k < shown; ++k) {
      page.pairs.push_back(found[k].slot);
      at.below = found[k].seq;
    }
    if (found.size() > shown) {
      page.next = at;
      return page;
    }
    if (newest <= at.high) return page;
    at = {newest + 1, newest, at.high};
    if (page.pairs.size() == limit) break;
  }
  page.next = at;
  return page;
}

void Store::ReadPage(const ListingPage& page,
                     const std::function<void(const StoredPair&)>& read) const {
  for (const Slot* slot : page.pairs) {
    std::shared_lock lock(slot->mu);
    if (slot->pair.count > 0) read(slot->pair);  // else admitted, not yet added
  }
}

StoreStats Store::Stats() const {
  std::shared_lock lock(mu_);
  return {hashes_.size(), agents_.size()};
}

}  // namespace norve::devserver
