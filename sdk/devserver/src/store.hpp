// In-memory assertion index, by (subject, predicate) and inside a pair by claim, and the skeptic
// analysis over it. Every analysis is served from here; the database (database.hpp) only keeps a
// durable copy that is read back into a Store on start-up.
#pragma once

#include <pthread.h>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <norve/assertion.hpp>
#include <norve/query.hpp>

#include "digest.hpp"

namespace norve::devserver {

/// An analysis lists at most this many claims (the heaviest); "candidates_count" still counts
/// every assertion of the pair, and the shares, conflict score and status cover all claims.
inline constexpr std::size_t kMaxClaims = 100;
/// A claim lists at most this many supporting agents (the most trusted).
inline constexpr std::size_t kMaxSupportingAgents = 100;

struct StoreStats {
  std::uint64_t assertions = 0;
  std::uint64_t agents = 0;
};

/// One accepted assertion as it is kept: what the analysis needs and nothing else.
struct Record {
  Digest hash{};      // StoredHash: also the duplicate key
  Digest agentKey{};  // the agent's public key
  std::string subject, predicate;
  std::string objectJSON;             // the object in the SDK's JSON text form: names its claim
  std::optional<ObjectValue> object;  // read from objectJSON when absent
  double confidence = 0;
  std::optional<std::string> sourceClass, lifecycle;
  Digest sourceHash{};
  std::optional<std::array<std::uint8_t, 8>> visualHash;
};

/// The record of a verified assertion (its hex fields are known to be valid).
Record MakeRecord(Assertion assertion, std::string objectJSON, const Digest& hash,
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

/// Safe for concurrent use: inserts take the lock exclusively, analyses and stats share it, and an
/// analysis holds it only while it reads the pair's state (not while it builds its reply).
class Store {
 public:
  enum class Inserted { Stored, Duplicate };

  /// Stores `record` unless its hash is already stored.
  Inserted Insert(const Record& record);
  /// The same for each of `records`, in order, under one taking of the lock; how many were stored.
  std::size_t InsertAll(std::span<const Record> records);
  bool Contains(const Digest& hash) const;

  /// The analysis of one pair, or nothing when the pair has no assertions.
  std::optional<SkepticResult> Analyse(std::string_view subject, std::string_view predicate,
                                       std::uint64_t computedAt) const;

  StoreStats Stats() const;

 private:
  struct Item {
    Digest hash;
    Digest sourceHash;
    std::array<std::uint8_t, 8> visualHash;
    bool hasVisualHash;
    std::uint32_t agent;  // index into agents_
    double baseWeight;
  };
  // A group's key and object never change once it exists; only its items grow. Groups and agents
  // live in deques, which never move an element, so an analysis may read those constant parts
  // after it has let go of the lock.
  struct Group {
    std::string key;  // the object's JSON text
    ObjectValue object;
    std::vector<Item> items;
  };
  // Lets the maps keyed by text be searched with a string_view, without building a key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  struct Pair {
    std::deque<Group> groups;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> groupByKey;
    std::uint64_t count = 0;
  };
  struct Agent {
    Digest key;
    std::uint64_t stored = 0;
  };
  // What an insert works out before it takes the lock.
  struct Prepared {
    Item item;
    std::string key;  // pairKey of the record
  };
  static Prepared prepare(const Record& record);
  Inserted insertLocked(const Record& record, Prepared p);
  static std::string pairKey(std::string_view subject, std::string_view predicate);

  mutable WriterFirstMutex mu_;
  std::unordered_map<std::string, Pair, TextHash, std::equal_to<>> pairs_;
  std::unordered_set<Digest, DigestHash> hashes_;
  std::unordered_map<Digest, std::uint32_t, DigestHash> agentByKey_;
  std::deque<Agent> agents_;
};

}  // namespace norve::devserver
