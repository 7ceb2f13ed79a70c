// Group commit: asserts that arrive while one transaction is being synced share the next one, so a
// durable store costs one sync per batch rather than one per assertion.
//
//   Committer committer(store, std::move(database));
//   committer.Submit(std::move(record), [](Committer::Outcome o, const std::string&) { reply(o);
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "database.hpp"
#include "store.hpp"

namespace norve::devserver {

class Committer {
 public:
  enum class Outcome {
    Stored,     // committed, synced and visible
    Duplicate,  // stored or queued already
    NotStored,  // the transaction failed and was rolled back (disk full, say)
    InDoubt,    // a sync failed: it may or may not be in the file
    NotKept,    // committed into a file that its path no longer names
    Refused,    // the store refuses writes since an earlier failure (see Refusal)
  };
  /// Called once per submitted record, on the committer's thread or (for a duplicate or a
  /// refusal) at once. `problem` says what failed.
  using Done = std::function<void(Outcome, const std::string& problem)>;

  /// Takes over `database`, whose rows `store` already holds.
  Committer(Store& store, std::unique_ptr<Database> database);
  /// Commits what was submitted before, then stops.
  ~Committer();

  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  /// Queues `record` for the next transaction. `done` learns the outcome once the transaction is
  /// synced and the record is visible in the store; a record whose hash is stored or queued
  /// already is refused at once.
  void Submit(Record record, Done done);

  /// Why writes are refused (a failed sync, a replaced file), once they are; they stay refused
  /// until the server is restarted.
  std::optional<std::string> Refusal() const { return database_->Refusal(); }

  /// Transactions run so far: fewer than the records stored when commits were shared.
  std::uint64_t Transactions() const { return transactions_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    Record record;
    Done done;
  };
  void run();
  void commit(std::vector<Pending>& batch);
  void watchFile();

  static constexpr std::chrono::seconds kIdleCheck{1};

  Store& store_;
  std::unique_ptr<Database> database_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Pending> queue_;
  // Hashes queued or in the transaction being synced: a duplicate is refused before it is queued.
  std::unordered_set<Digest, DigestHash> inFlight_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> transactions_{0};
  std::vector<Record> records_;  // the batch being committed
  std::thread thread_;
};

}  // namespace norve::devserver
