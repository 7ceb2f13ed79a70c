// The in-memory assertion index, by (subject, predicate) and inside a pair by claim. It holds the
// records; the analysis (analysis.hpp) weighs them. Every query is served from here; the database
// (database.hpp) only keeps a durable copy that is read back into a Store on start-up.
//
//   Store store;
//   store.Insert(MakeRecord(assertion, objectJSON, hash, agentKey));
//   store.ReadPair("Semaglutide", "muscle_effect", [](const StoredPair& pair) { ... });
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <norve/assertion.hpp>

#include "digest.hpp"

namespace norve::devserver {

/// Longest subject and predicate a request may store, in bytes (checked when an assertion arrives,
/// and again for every row read back from a file).
inline constexpr std::size_t kMaxSubjectBytes = 4096;
inline constexpr std::size_t kMaxPredicateBytes = 1024;

struct StoreStats {
  std::uint64_t assertions = 0;
  std::uint64_t agents = 0;
};

/// One accepted assertion as it is kept: what the analysis needs and nothing else.
struct Record {
  Digest hash{};      // StoredHash: also the duplicate key
  Digest agentKey{};  // the agent's public key
  std::string subject, predicate;
  std::string objectJSON;  // the object in the SDK's JSON text form: names its claim
  double confidence = 0;
  std::optional<std::string> sourceClass, lifecycle;
  Digest sourceHash{};
  std::optional<std::array<std::uint8_t, 8>> visualHash;
};

/// The record of a verified assertion (its hex fields are known to be valid).
Record MakeRecord(const Assertion& assertion, std::string objectJSON, const Digest& hash,
                  const Digest& agentKey);

/// A read-write lock that lets a waiting writer in before new readers, so that a stream of
/// overlapping analyses cannot keep a store waiting (glibc's default prefers readers).
class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

/// An agent that has stored something. Agents live in a deque and never move, so the items refer
/// to them by address; the count changes under other pairs' inserts, hence atomic.
struct StoredAgent {
  explicit StoredAgent(const Digest& k) : key(k) {}
  Digest key;
  std::atomic<std::uint64_t> stored{0};
};

struct StoredItem {
  Digest hash;
  Digest sourceHash;
  std::array<std::uint8_t, 8> visualHash;
  bool hasVisualHash;
  const StoredAgent* agent;
  double baseWeight;
};

/// One claim of a pair: its key (the object's JSON text) never changes once it exists; only its
/// items grow. Groups live in a deque, so a reader may keep a group's address and read its key
/// after the pair's lock is let go.
struct StoredGroup {
  std::string key;
  std::vector<StoredItem> items;
};

struct StoredPair {
  std::string subject, predicate;  // never change
  std::deque<StoredGroup> groups;
  std::uint64_t count = 0;
  // Set under the store-wide lock when an insert is admitted, readable without the pair's lock.
  std::atomic<std::uint64_t> updatedAt{0};  // Unix milliseconds of the last insert
};

/// Safe for concurrent use. A store-wide lock guards the duplicate set, the agents and the map of
/// pairs, and is held only for those lookups; each pair has a lock of its own for its claims. So
/// an analysis of one wide pair holds up inserts into that pair only.
class Store {
 public:
  enum class Inserted { Stored, Duplicate };

  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Stores `record` unless its hash is already stored.
  Inserted Insert(const Record& record);
  /// The same for each of `records`, in order; how many were stored.
  std::size_t InsertAll(std::span<const Record> records);
  bool Contains(const Digest& hash) const;
  /// How many assertions the pair has (0: none), without waiting for its lock.
  std::uint64_t PairSize(std::string_view subject, std::string_view predicate) const;

  /// Runs `read` with the pair under its shared lock; false when the pair has no assertions.
  bool ReadPair(std::string_view subject, std::string_view predicate,
                const std::function<void(const StoredPair&)>& read) const;

  /// Where a listing of pairs stands. A listing walks the pairs newest change first, in passes: the
  /// first pass over every pair whose last change is at most `high`, each later pass over the pairs
  /// changed during the pass before (`low` < change <= `high`). A change moves a pair to the front,
  /// ahead of the pass that is walking, so a pair present for the whole listing is reached at
  /// least once: either where it stood, or in a later pass (then perhaps twice).
  struct ListingCursor {
    std::uint64_t below = 0;  // the next pair listed changed before this
    std::uint64_t high = 0;   // the pass covers changes up to this
    std::uint64_t low = 0;    // ... and after this
  };
  struct Slot;
  /// A page of a listing: its pairs in order, and where the next page begins.
  struct ListingPage {
    std::vector<const Slot*> pairs;
    std::optional<ListingCursor> next;  // none: every pair has been reached
  };
  /// At most `limit` pairs from `from` (none: a new listing), newest change first. The store-wide
  /// lock is held only to copy that many entries of the change order (in parts of a few hundred),
  /// so this costs in proportion to the page and may run on an event loop.
  ListingPage NewestPairs(const std::optional<ListingCursor>& from, std::size_t limit) const;
  /// The same for the pairs that `keep` accepts (it sees only subject and predicate, which never
  /// change). Each pass looks at every pair, from a table that is read without any lock, so a
  /// search costs time in proportion to all pairs but never holds up an insert.
  ListingPage FindPairs(const std::optional<ListingCursor>& from, std::size_t limit,
                        const std::function<bool(const StoredPair&)>& keep) const;
  /// Passes each pair of `page` to `read` under its own shared lock.
  void ReadPage(const ListingPage& page, const std::function<void(const StoredPair&)>& read) const;

  StoreStats Stats() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  static std::string pairKey(std::string_view subject, std::string_view predicate);
  struct Admitted;
  Admitted admitLocked(const Record& record, std::uint64_t now);
  static void addToPair(const Record& record, const Admitted& admitted);

  using ChangeOrder = std::map<std::uint64_t, Slot*>;
  struct Change {
    std::uint64_t seq;
    const Slot* slot;
  };
  // Up to `max` pairs of the change order below `below` and above `low`, newest first; true when
  // that reaches `low` (or the oldest pair). `newest` is the last change so far.
  bool copyChanges(std::uint64_t below, std::uint64_t low, std::size_t max,
                   std::vector<Change>& out, std::uint64_t& newest) const;

  // Every pair, in the order they came: appended under the store-wide lock, read without it.
  // Block b holds 2^(b+10) entries, so blocks never move and 40 of them hold any store.
  class PairTable {
   public:
    PairTable() = default;
    ~PairTable();
    PairTable(const PairTable&) = delete;
    PairTable& operator=(const PairTable&) = delete;
    void Append(const Slot* slot);  // under the store-wide lock
    std::size_t Size() const { return size_.load(std::memory_order_acquire); }
    const Slot* At(std::size_t i) const;  // i < Size()

   private:
    static constexpr std::size_t kBlocks = 40;
    std::array<const Slot**, kBlocks> blocks_{};
    std::atomic<std::size_t> size_{0};
  };

  mutable WriterFirstMutex mu_;  // hashes_, agentByKey_, agents_, pairs_, byChange_, changes_
  std::unordered_map<std::string, std::unique_ptr<Slot>, TextHash, std::equal_to<>> pairs_;
  std::unordered_set<Digest, DigestHash> hashes_;
  std::unordered_map<Digest, StoredAgent*, DigestHash> agentByKey_;
  std::deque<StoredAgent> agents_;
  ChangeOrder byChange_;  // every pair by its last change: the listings' order
  PairTable table_;
  std::atomic<std::uint64_t> changes_{0};  // written under mu_; read by searches without it
};

}  // namespace norve::devserver
