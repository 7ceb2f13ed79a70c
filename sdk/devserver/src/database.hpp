// The durable copy of the store: one SQLite file in WAL mode, written only by the committer
// (committer.hpp) and read back whole on start-up.
//
//   auto db = Database::Open("norve.db");       // created when missing, checked otherwise
//   if (!db) Fatal("norve.db: " + db.error().text());
//   if (auto loaded = (*db)->Load(store); !loaded) Fatal(...);
//   auto appended = (*db)->Append(records);      // one transaction, durable when it succeeds
//
// Once a sync has failed, or the path no longer names the open file, the file's state is in
// doubt: every later Append is refused (Refusal() says why) until the server is restarted. A file
// found removed or replaced takes its write-ahead log with it: the log is removed from the path
// while it is still this file's own, so that it can never be read into another store.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <norve/result.hpp>

#include "store.hpp"
#include "watched_vfs.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norve::devserver {

class Database {
 public:
  /// How a failed Append left the file.
  enum class Failure {
    NotStored,  // rolled back: nothing of the batch is in the file
    InDoubt,    // a sync failed: the batch may or may not be in the file
    NotKept,    // committed into a file that the path no longer names: it will not be read back
  };

  /// Opens `path`, creating a new store when the file is missing or empty. Refuses a file that is
  /// not a SQLite database, not a norve store, of another schema version, damaged, read-only, or
  /// held by another process; the error says which.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Inserts every stored assertion into `store`, in the order they were stored. A row that the
  /// server could not have written (a field of the wrong kind, a confidence outside 0 to 1, an
  /// object that is not the SDK's JSON text, a text no request could carry, a stored hash that is
  /// not the hash of its fields) is refused, naming the row.
  Result<void> Load(Store& store);
  /// Stores `records` in one transaction; succeeds once it is committed and synced. On failure,
  /// LastFailure() says what may be in the file.
  Result<void> Append(std::span<const Record> records);
  Failure LastFailure() const { return lastFailure_; }
  /// Why writes are refused, once they are.
  std::optional<std::string> Refusal() const;
  /// The number of stored assertions, counted by the database itself.
  Result<std::uint64_t> Count();
  /// Folds the write-ahead log into the file once it holds kCheckpointPages or more; run after a
  /// commit has been answered (the commit is durable in the log). A failed checkpoint is logged at
  /// most once per 10 s; a failed sync in it refuses writes, as in a commit.
  void Checkpoint();
  /// Checks that the path still names the open file (as every Append does); once it does not,
  /// writes are refused and the log is removed. Fails with the reason when it has just found so.
  Result<void> CheckFile();

  /// The write-ahead log is folded into the file once it holds this many pages.
  static constexpr int kCheckpointPages = 1000;
  /// After a checkpoint, a log file larger than this is cut back to it.
  static constexpr long long kLogSizeLimit = 8 << 20;

  /// For tests: the next `n` syncs of the store's files fail with an I/O error, as a failing disk
  /// would make them.
  void FailNextSyncs(int n);
  /// For tests: while on, the main file cannot grow (its checkpoints fail), as on a full disk.
  void RefuseGrowth(bool on);
  /// Frames in the write-ahead log after the last commit or checkpoint.
  int LogFrames() const { return logFrames_.load(std::memory_order_relaxed); }

 private:
  Database();
  Result<void> prepare();
  Result<void> checkSameFile();
  void refuse(std::string why);
  // The path no longer names the open file: fold the log into the file and take the log away.
  void letGoOfPath();
  void checkpoint();

  std::unique_ptr<WatchedVfs> vfs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string path_;
  int fd_ = -1;  // the file as opened, for telling whether the path still names it
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Failure lastFailure_ = Failure::NotStored;
  mutable std::atomic<bool> refusing_{false};
  std::string refusal_;  // set once, before refusing_
  bool letGo_ = false;
  std::atomic<int> logFrames_{0};  // set by SQLite's WAL hook after each commit
  int pageSize_ = 4096;
  // Failed checkpoints are logged at most once per kCheckpointReport.
  static constexpr std::chrono::seconds kCheckpointReport{10};
  std::optional<std::chrono::steady_clock::time_point> lastCheckpointReport_;
  static constexpr std::chrono::seconds kCheckpointRetry{1};
  std::chrono::steady_clock::time_point lastCheckpointAttempt_{};
  std::uint64_t unreportedCheckpointFailures_ = 0;
  bool checkpointFailing_ = false;
};

}  // namespace norve::devserver
