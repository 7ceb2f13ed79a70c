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
  // Set under the store-wide lock when an insert is admitted, so that a listing can order the
  // pairs without taking each one's lock.
  std::atomic<std::uint64_t> updatedAt{0};  // Unix milliseconds of the last insert
  std::atomic<std::uint64_t> changeSeq{0};  // store-wide order of the last insert: unique per pair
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

  /// The pairs whose last insert came before `beforeSeq` (0: all), newest first, that `keep`
  /// accepts (it sees only subject and predicate, which never change), at most `limit` of them;
  /// each is passed to `read` under its shared lock.
  struct Listing {
    bool more = false;          // pairs beyond `limit` remain
    std::uint64_t lastSeq = 0;  // changeSeq of the last listed pair
  };
  Listing ReadNewestPairs(std::uint64_t beforeSeq, std::size_t limit,
                          const std::function<bool(const StoredPair&)>& keep,
                          const std::function<void(const StoredPair&)>& read) const;

  StoreStats Stats() const;

 private:
  struct Slot;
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

  mutable WriterFirstMutex mu_;  // hashes_, agentByKey_, agents_, pairs_
  std::unordered_map<std::string, std::unique_ptr<Slot>, TextHash, std::equal_to<>> pairs_;
  std::unordered_set<Digest, DigestHash> hashes_;
  std::unordered_map<Digest, StoredAgent*, DigestHash> agentByKey_;
  std::deque<StoredAgent> agents_;
  std::uint64_t changes_ = 0;
};

}  // namespace norve::devserver
