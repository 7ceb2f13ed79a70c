#include "database.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace norve::devserver {
namespace {

// The store's layout, in one place. A file says what it is in its header: application_id marks it
// as a norve store, user_version is the schema version below. A change of layout is a new version.
constexpr int kApplicationId = 0x6e6f7276;  // "norv"
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema =
    // seq is the storage order: the first stored of equally heavy assertions represents its claim.
    "CREATE TABLE assertions ("
    " seq INTEGER PRIMARY KEY,"
    // The stored hash, 32 bytes: the duplicate key. Duplicates are refused by the in-memory index
    // before anything is written, and a file holding one twice is refused at start-up as damaged;
    // without an index of its own, a commit writes only the table's last pages.
    " hash BLOB NOT NULL,"
    " agent BLOB NOT NULL,"  // the agent's public key, 32 bytes
    " subject TEXT NOT NULL,"
    " predicate TEXT NOT NULL,"
    " object TEXT NOT NULL,"  // the object's JSON in the SDK's text form
    " confidence REAL NOT NULL,"
    " source_class TEXT,"
    " lifecycle TEXT,"
    " source_hash BLOB NOT NULL,"  // 32 bytes
    " visual_hash BLOB"            // 8 bytes, or NULL
    ");";
constexpr const char* kInsert =
    "INSERT INTO assertions (hash, agent, subject, predicate, object, confidence, source_class,"
    " lifecycle, source_hash, visual_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectAll =
    "SELECT seq, hash, agent, subject, predicate, object, confidence, source_class, lifecycle,"
    " source_hash, visual_hash FROM assertions ORDER BY seq";

// A prepared statement that is finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::string errorOf(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// What a failed open or read says to a user: the cause in plain words, then SQLite's own text.
std::string explain(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return "not a SQLite database (" + errorOf(db) + ")";
    case SQLITE_CORRUPT:
      return "damaged (" + errorOf(db) + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "in use by another process (" + errorOf(db) + ")";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return "cannot be opened for writing (" + errorOf(db) + ")";
    default:
      return errorOf(db);
  }
}

bool exec(sqlite3* db, const char* sql, std::string& problem) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) problem = explain(db, rc);
  return rc == SQLITE_OK;
}

// The first column of the first row of `sql`, as text ("" when there is no row).
bool queryText(sqlite3* db, const char* sql, std::string& out, std::string& problem) {
  Statement s(db, sql);
  if (!s.ok()) return problem = explain(db, sqlite3_errcode(db)), false;
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(s.get(), 0);
    out.assign(text ? reinterpret_cast<const char*>(text) : "",
               static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
    return true;
  }
  if (rc == SQLITE_DONE) return out.clear(), true;
  problem = explain(db, rc);
  return false;
}

bool queryInt(sqlite3* db, const char* sql, long long& out, std::string& problem) {
  std::string text;
  if (!queryText(db, sql, text, problem)) return false;
  out = std::atoll(text.c_str());
  return true;
}

// Checks what the file holds; creates the schema in a file that holds nothing yet.
bool checkOrCreate(sqlite3* db, std::string& problem) {
  long long appId = 0, version = 0, objects = 0;
  if (!queryInt(db, "PRAGMA application_id", appId, problem) ||
      !queryInt(db, "PRAGMA user_version", version, problem) ||
      !queryInt(db, "SELECT count(*) FROM sqlite_schema", objects, problem))
    return false;
  if (appId == 0 && version == 0 && objects == 0) {
    char setIds[96];
    std::snprintf(setIds, sizeof setIds, "PRAGMA application_id = %d; PRAGMA user_version = %d;",
                  kApplicationId, kSchemaVersion);
    return exec(db, kSchema, problem) && exec(db, setIds, problem);
  }
  if (appId != kApplicationId) {
    problem = "not a norve store (a SQLite database of another program: application id " +
              std::to_string(appId) + ", " + std::to_string(objects) + " schema objects)";
    return false;
  }
  if (version > kSchemaVersion) {
    problem = "written by a newer norve-devserver (schema version " + std::to_string(version) +
              "; this one reads version " + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  if (version != kSchemaVersion) {
    problem = "unknown schema version " + std::to_string(version) + " (this server reads version " +
              std::to_string(kSchemaVersion) + ")";
    return false;
  }
  return true;
}

bool blobOf(sqlite3_stmt* s, int column, std::span<std::uint8_t> out) {
  if (sqlite3_column_type(s, column) != SQLITE_BLOB) return false;
  if (sqlite3_column_bytes(s, column) != static_cast<int>(out.size())) return false;
  std::memcpy(out.data(), sqlite3_column_blob(s, column), out.size());
  return true;
}

bool textOf(sqlite3_stmt* s, int column, std::string& out) {
  if (sqlite3_column_type(s, column) != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
  return true;
}

bool optionalTextOf(sqlite3_stmt* s, int column, std::optional<std::string>& out) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return out.reset(), true;
  return textOf(s, column, out.emplace());
}

void bindText(sqlite3_stmt* s, int column, const std::optional<std::string>& text) {
  if (text) {
    sqlite3_bind_text(s, column, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(s, column);
  }
}

}  // namespace

std::unique_ptr<Database> Database::Open(const std::string& path, std::string& problem) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<Database> db(new Database(raw));  // closes `raw` on every path
  if (rc != SQLITE_OK) {
    problem = raw ? explain(raw, rc) : "out of memory";
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_db_readonly(raw, "main") == 1) {
    problem = "cannot be opened for writing (the file is read-only)";
    return nullptr;
  }
  // One process owns the file: the exclusive lock is taken now and kept until the server ends, so
  // a second server on the same file is refused instead of writing beside it. In this mode the WAL
  // index lives in the process's memory, not in a shared-memory file.
  std::string mode;
  if (!queryText(raw, "PRAGMA locking_mode = EXCLUSIVE", mode, problem)) return nullptr;
  if (!exec(raw, "BEGIN EXCLUSIVE", problem)) return nullptr;
  if (!checkOrCreate(raw, problem)) return nullptr;
  if (!exec(raw, "COMMIT", problem)) return nullptr;

  // A damaged file ends start-up; it is never served as if it were empty.
  std::string check;
  if (!queryText(raw, "PRAGMA quick_check", check, problem)) return nullptr;
  if (check != "ok") {
    problem = "damaged (quick_check: " + check + ")";
    return nullptr;
  }
  // WAL with synchronous=FULL: a commit returns once its WAL frames are synced, so a transaction
  // that has committed survives a crash of the process and of the machine.
  std::string journal;
  if (!queryText(raw, "PRAGMA journal_mode = WAL", journal, problem)) return nullptr;
  if (journal != "wal") {
    problem = "cannot switch to WAL mode (journal mode stays " + journal + ")";
    return nullptr;
  }
  if (!exec(raw, "PRAGMA synchronous = FULL", problem)) return nullptr;
  if (!db->prepare(problem)) return nullptr;
  return db;
}

Database::~Database() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);  // checkpoints the WAL into the database file
}

bool Database::prepare(std::string& problem) {
  int rc = sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr);
  if (rc != SQLITE_OK) problem = explain(db_, rc);
  return rc == SQLITE_OK;
}

bool Database::Load(Store& store, std::string& problem) {
  Statement s(db_, kSelectAll);
  if (!s.ok()) return problem = explain(db_, sqlite3_errcode(db_)), false;
  sqlite3_stmt* st = s.get();
  int rc;
  Record r;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::array<std::uint8_t, 8> visual;
    bool hasVisual = sqlite3_column_type(st, 10) != SQLITE_NULL;
    if (!blobOf(st, 1, r.hash) || !blobOf(st, 2, r.agentKey) || !textOf(st, 3, r.subject) ||
        !textOf(st, 4, r.predicate) || !textOf(st, 5, r.objectJSON) ||
        sqlite3_column_type(st, 6) != SQLITE_FLOAT || !optionalTextOf(st, 7, r.sourceClass) ||
        !optionalTextOf(st, 8, r.lifecycle) || !blobOf(st, 9, r.sourceHash) ||
        (hasVisual && !blobOf(st, 10, visual))) {
      problem = "damaged (assertion " + std::to_string(sqlite3_column_int64(st, 0)) +
                " has a field of the wrong kind or size)";
      return false;
    }
    r.confidence = sqlite3_column_double(st, 6);
    r.visualHash = hasVisual ? std::optional(visual) : std::nullopt;
    r.object.reset();  // read from objectJSON by the store, once per claim
    if (store.Insert(r) == Store::Inserted::Duplicate) {
      problem =
          "damaged (assertion " + std::to_string(sqlite3_column_int64(st, 0)) + " is stored twice)";
      return false;
    }
  }
  if (rc != SQLITE_DONE) return problem = explain(db_, rc), false;
  return true;
}

bool Database::Append(std::span<const Record> records, std::string& problem) {
  if (!exec(db_, "BEGIN", problem)) return false;
  for (const Record& r : records) {
    sqlite3_stmt* s = insert_;
    sqlite3_bind_blob(s, 1, r.hash.data(), static_cast<int>(r.hash.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, r.agentKey.data(), static_cast<int>(r.agentKey.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, r.subject.data(), static_cast<int>(r.subject.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 4, r.predicate.data(), static_cast<int>(r.predicate.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(s, 5, r.objectJSON.data(), static_cast<int>(r.objectJSON.size()),
                      SQLITE_STATIC);
    sqlite3_bind_double(s, 6, r.confidence);
    bindText(s, 7, r.sourceClass);
    bindText(s, 8, r.lifecycle);
    sqlite3_bind_blob(s, 9, r.sourceHash.data(), static_cast<int>(r.sourceHash.size()),
                      SQLITE_STATIC);
    if (r.visualHash) {
      sqlite3_bind_blob(s, 10, r.visualHash->data(), static_cast<int>(r.visualHash->size()),
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_null(s, 10);
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
      problem = explain(db_, rc);
      std::string ignored;
      exec(db_, "ROLLBACK", ignored);
      return false;
    }
  }
  if (!exec(db_, "COMMIT", problem)) {
    std::string ignored;
    exec(db_, "ROLLBACK", ignored);
    return false;
  }
  return true;
}

bool Database::Count(std::uint64_t& count, std::string& problem) {
  long long n = 0;
  if (!queryInt(db_, "SELECT count(*) FROM assertions", n, problem)) return false;
  count = static_cast<std::uint64_t>(n);
  return true;
}

}  // namespace norve::devserver
