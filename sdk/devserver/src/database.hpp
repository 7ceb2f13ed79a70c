// The durable copy of the store: one SQLite file in WAL mode, written only by the committer
// (committer.hpp) and read back whole on start-up.
//
//   std::string problem;
//   auto db = Database::Open("norve.db", problem);   // created when missing, checked otherwise
//   if (!db || !db->Load(store, problem)) Fatal("norve.db: " + problem);
//   db->Append(records, problem);                    // one transaction, durable when it returns
#pragma once

#include <memory>
#include <span>
#include <string>

#include "store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norve::devserver {

class Database {
 public:
  /// Opens `path`, creating a new store when the file is missing or empty. Refuses (nullptr, with
  /// `problem` saying why) a file that is not a SQLite database, not a norve store, of another
  /// schema version, damaged, read-only, or held by another process.
  static std::unique_ptr<Database> Open(const std::string& path, std::string& problem);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Inserts every stored assertion into `store`, in the order they were stored.
  bool Load(Store& store, std::string& problem);
  /// Stores `records` in one transaction; true once it is committed and synced.
  bool Append(std::span<const Record> records, std::string& problem);
  /// The number of stored assertions, counted by the database itself.
  bool Count(std::uint64_t& count, std::string& problem);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  bool prepare(std::string& problem);

  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace norve::devserver
