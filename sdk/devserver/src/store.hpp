// In-memory assertion storage, indexed by (subject, predicate), and the skeptic analysis over it.
#pragma once

#include <cstdint>
#include <optional>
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

struct StoreStats {
  std::uint64_t assertions = 0;
  std::uint64_t agents = 0;
};

/// Safe for concurrent use: inserts take the lock exclusively, analyses and stats share it.
class Store {
 public:
  enum class Inserted { Stored, Duplicate };

  /// Stores a verified assertion under `hash` (its StoredHash). `objectJSON` is the object's JSON
  /// text, which decides its claim group. Refuses a hash that is already stored.
  Inserted Insert(const Assertion& assertion, std::string_view objectJSON, const Digest& hash,
                  const Digest& agentKey);

  /// The analysis of one pair, or nothing when the pair has no assertions. Costs time in
  /// proportion to that pair's assertions.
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
    std::vector<Group> groups;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> groupByKey;
    std::uint64_t count = 0;
  };
  struct Agent {
    Digest key;
    std::uint64_t stored = 0;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };

  static std::string pairKey(std::string_view subject, std::string_view predicate);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Pair> pairs_;
  std::unordered_set<Digest, DigestHash> hashes_;
  std::unordered_map<Digest, std::uint32_t, DigestHash> agentByKey_;
  std::vector<Agent> agents_;
};

}  // namespace norve::devserver
