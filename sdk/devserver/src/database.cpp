#include "database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <norve/json.hpp>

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

// The columns of a row, in the order of both statements below; statements bind and read them by
// these names only.
enum Column : int {
  kSeq,
  kHash,
  kAgent,
  kSubject,
  kPredicate,
  kObject,
  kConfidence,
  kSourceClass,
  kLifecycle,
  kSourceHash,
  kVisualHash,
};
constexpr const char* kInsert =
    "INSERT INTO assertions (seq, hash, agent, subject, predicate, object, confidence,"
    " source_class, lifecycle, source_hash, visual_hash)"
    " VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectAll =
    "SELECT seq, hash, agent, subject, predicate, object, confidence, source_class, lifecycle,"
    " source_hash, visual_hash FROM assertions ORDER BY seq";
// Parameters are numbered from 1 and seq is not bound.
constexpr int parameter(Column c) {
  return static_cast<int>(c);
}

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
Error explain(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
      return Error::Plain("not a SQLite database (" + errorOf(db) + ")");
    case SQLITE_CORRUPT:
      return Error::Plain("damaged (" + errorOf(db) + ")");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Plain("in use by another process (" + errorOf(db) + ")");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return Error::Plain("cannot be opened for writing (" + errorOf(db) + ")");
    default:
      return Error::Plain(errorOf(db));
  }
}

Result<void> exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return explain(db, rc);
  return {};
}

// A transaction that is rolled back unless it was committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Result<void> Begin(const char* sql = "BEGIN") {
    auto begun = exec(db_, sql);
    open_ = static_cast<bool>(begun);
    return begun;
  }
  Result<void> Commit() {
    auto committed = exec(db_, "COMMIT");
    // A failed COMMIT may leave the transaction open; the destructor rolls it back.
    open_ = !committed && !sqlite3_get_autocommit(db_);
    return committed;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// The first column of the first row of `sql`, as text ("" when there is no row).
Result<std::string> queryText(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  if (!s.ok()) return explain(db, sqlite3_errcode(db));
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(s.get(), 0);
    return std::string(text ? reinterpret_cast<const char*>(text) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  if (rc == SQLITE_DONE) return std::string();
  return explain(db, rc);
}

Result<long long> queryInt(sqlite3* db, const char* sql) {
  auto text = queryText(db, sql);
  if (!text) return text.error();
  return std::atoll(text->c_str());
}

// Checks what the file holds; creates the schema in a file that holds nothing yet.
Result<void> checkOrCreate(sqlite3* db) {
  auto appId = queryInt(db, "PRAGMA application_id");
  if (!appId) return appId.error();
  auto version = queryInt(db, "PRAGMA user_version");
  if (!version) return version.error();
  auto objects = queryInt(db, "SELECT count(*) FROM sqlite_schema");
  if (!objects) return objects.error();
  if (*appId == 0 && *version == 0 && *objects == 0) {
    char setIds[96];
    std::snprintf(setIds, sizeof setIds, "PRAGMA application_id = %d; PRAGMA user_version = %d;",
                  kApplicationId, kSchemaVersion);
    if (auto made = exec(db, kSchema); !made) return made;
    return exec(db, setIds);
  }
  if (*appId != kApplicationId)
    return Error::Plain("not a norve store (a SQLite database of another program: application id " +
                        std::to_string(*appId) + ", " + std::to_string(*objects) +
                        " schema objects)");
  if (*version > kSchemaVersion)
    return Error::Plain("written by a newer norve-devserver (schema version " +
                        std::to_string(*version) + "; this one reads version " +
                        std::to_string(kSchemaVersion) + ")");
  if (*version != kSchemaVersion)
    return Error::Plain("unknown schema version " + std::to_string(*version) +
                        " (this server reads version " + std::to_string(kSchemaVersion) + ")");
  return {};
}

bool blobOf(sqlite3_stmt* s, Column column, std::span<std::uint8_t> out) {
  if (sqlite3_column_type(s, column) != SQLITE_BLOB) return false;
  if (sqlite3_column_bytes(s, column) != static_cast<int>(out.size())) return false;
  std::memcpy(out.data(), sqlite3_column_blob(s, column), out.size());
  return true;
}

bool textOf(sqlite3_stmt* s, Column column, std::string& out) {
  if (sqlite3_column_type(s, column) != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
  return true;
}

bool optionalTextOf(sqlite3_stmt* s, Column column, std::optional<std::string>& out) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return out.reset(), true;
  return textOf(s, column, out.emplace());
}

void bindText(sqlite3_stmt* s, Column column, std::string_view text) {
  sqlite3_bind_text(s, parameter(column), text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
}

void bindOptionalText(sqlite3_stmt* s, Column column, const std::optional<std::string>& text) {
  if (text) return bindText(s, column, *text);
  sqlite3_bind_null(s, parameter(column));
}

void bindBlob(sqlite3_stmt* s, Column column, std::span<const std::uint8_t> bytes) {
  sqlite3_bind_blob(s, parameter(column), bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
}

// True when `text` is an object exactly as the server writes it: the SDK's JSON of an ObjectValue.
bool isObjectText(const std::string& text) {
  Assertion holder;
  if (!FromJSON("{\"object\":" + text + "}", holder)) return false;
  auto again = ToJSON(holder.Object);
  return again && *again == text;
}

}  // namespace

Database::Database() : vfs_(std::make_unique<WatchedVfs>()) {}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  std::unique_ptr<Database> db(new Database());  // closes what it opened on every path
  db->path_ = path;
  if (auto registered = db->vfs_->Register(); !registered) return registered.error();
  int rc = sqlite3_open_v2(path.c_str(), &db->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           db->vfs_->Name());
  sqlite3* raw = db->db_;
  if (rc != SQLITE_OK) return raw ? explain(raw, rc) : Error::Plain("out of memory");
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_db_readonly(raw, "main") == 1)
    return Error::Plain("cannot be opened for writing (the file is read-only)");
  // One process owns the file: the exclusive lock is taken now and kept until the server ends, so
  // a second server on the same file is refused instead of writing beside it. In this mode the WAL
  // index lives in the process's memory, not in a shared-memory file.
  if (auto mode = queryText(raw, "PRAGMA locking_mode = EXCLUSIVE"); !mode) return mode.error();
  {
    Transaction t(raw);
    if (auto begun = t.Begin("BEGIN EXCLUSIVE"); !begun) return begun.error();
    if (auto checked = checkOrCreate(raw); !checked) return checked.error();
    if (auto committed = t.Commit(); !committed) return committed.error();
  }

  // A damaged file ends start-up; it is never served as if it were empty.
  auto check = queryText(raw, "PRAGMA quick_check");
  if (!check) return check.error();
  if (*check != "ok") return Error::Plain("damaged (quick_check: " + *check + ")");
  // WAL with synchronous=FULL: a commit returns once its WAL frames are synced, so a transaction
  // that has committed survives a crash of the process and of the machine.
  auto journal = queryText(raw, "PRAGMA journal_mode = WAL");
  if (!journal) return journal.error();
  if (*journal != "wal")
    return Error::Plain("cannot switch to WAL mode (journal mode stays " + *journal + ")");
  if (auto full = exec(raw, "PRAGMA synchronous = FULL"); !full) return full.error();
  if (auto prepared = db->prepare(); !prepared) return prepared.error();

  // The file as SQLite opened it. This descriptor stays open until SQLite has closed the file:
  // closing any descriptor of a file lets go of the process's locks on it.
  db->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (db->fd_ < 0 || fstat(db->fd_, &st) != 0)
    return Error::Plain("cannot be opened for writing (" + std::string(std::strerror(errno)) + ")");
  db->dev_ = st.st_dev;
  db->ino_ = st.st_ino;
  return db;
}

Database::~Database() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);  // checkpoints the WAL into the database file
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Database::prepare() {
  int rc = sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr);
  if (rc != SQLITE_OK) return explain(db_, rc);
  return {};
}

Result<void> Database::Load(Store& store) {
  Statement s(db_, kSelectAll);
  if (!s.ok()) return explain(db_, sqlite3_errcode(db_));
  sqlite3_stmt* st = s.get();
  int rc;
  Record r;
  // Each claim's text is checked once: most rows share their object with earlier rows.
  std::unordered_set<std::string> checkedObjects;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto damaged = [&](std::string_view why) {
      std::string text = "damaged (assertion ";
      text += std::to_string(sqlite3_column_int64(st, kSeq));
      text += ' ';
      text += why;
      text += ')';
      return Error::Plain(std::move(text));
    };
    std::array<std::uint8_t, 8> visual{};
    bool hasVisual = sqlite3_column_type(st, kVisualHash) != SQLITE_NULL;
    if (!blobOf(st, kHash, r.hash) || !blobOf(st, kAgent, r.agentKey) ||
        !textOf(st, kSubject, r.subject) || !textOf(st, kPredicate, r.predicate) ||
        !textOf(st, kObject, r.objectJSON) ||
        sqlite3_column_type(st, kConfidence) != SQLITE_FLOAT ||
        !optionalTextOf(st, kSourceClass, r.sourceClass) ||
        !optionalTextOf(st, kLifecycle, r.lifecycle) || !blobOf(st, kSourceHash, r.sourceHash) ||
        (hasVisual && !blobOf(st, kVisualHash, visual)))
      return damaged("has a field of the wrong kind or size");
    r.confidence = sqlite3_column_double(st, kConfidence);
    if (!std::isfinite(r.confidence) || r.confidence < 0 || r.confidence > 1)
      return damaged("has a confidence outside 0 to 1");
    if (!checkedObjects.contains(r.objectJSON)) {
      if (!isObjectText(r.objectJSON)) return damaged("has an object that is not its JSON text");
      checkedObjects.insert(r.objectJSON);
    }
    r.visualHash = hasVisual ? std::optional(visual) : std::nullopt;
    if (store.Insert(r) == Store::Inserted::Duplicate) return damaged("is stored twice");
  }
  if (rc != SQLITE_DONE) return explain(db_, rc);
  return {};
}

std::optional<std::string> Database::Refusal() const {
  if (!refusing_.load(std::memory_order_acquire)) return std::nullopt;
  return refusal_;
}

void Database::refuse(std::string why) {
  if (refusing_.load(std::memory_order_relaxed)) return;
  refusal_ = std::move(why);
  refusing_.store(true, std::memory_order_release);
}

void Database::FailNextSyncs(int n) {
  vfs_->FailNextSyncs(n);
}

// The path must still name the file that is open: a store deleted or replaced under the server
// would take commits into a file that no one will read again.
Result<void> Database::checkSameFile() {
  struct stat held {
  }, named{};
  if (fstat(fd_, &held) != 0 || held.st_nlink == 0 || ::stat(path_.c_str(), &named) != 0 ||
      named.st_dev != dev_ || named.st_ino != ino_)
    return Error::Plain("the store file " + path_ + " was removed or replaced while in use");
  return {};
}

Result<void> Database::Append(std::span<const Record> records) {
  lastFailure_ = Failure::NotStored;
  if (auto refusal = Refusal()) return Error::Plain(*refusal);
  if (auto same = checkSameFile(); !same) {
    refuse(same.error().text());
    return same;
  }
  Result<void> outcome = [&]() -> Result<void> {
    Transaction t(db_);
    if (auto begun = t.Begin(); !begun) return begun;
    for (const Record& r : records) {
      sqlite3_stmt* s = insert_;
      bindBlob(s, kHash, r.hash);
      bindBlob(s, kAgent, r.agentKey);
      bindText(s, kSubject, r.subject);
      bindText(s, kPredicate, r.predicate);
      bindText(s, kObject, r.objectJSON);
      sqlite3_bind_double(s, parameter(kConfidence), r.confidence);
      bindOptionalText(s, kSourceClass, r.sourceClass);
      bindOptionalText(s, kLifecycle, r.lifecycle);
      bindBlob(s, kSourceHash, r.sourceHash);
      if (r.visualHash) {
        bindBlob(s, kVisualHash, *r.visualHash);
      } else {
        sqlite3_bind_null(s, parameter(kVisualHash));
      }
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      if (rc != SQLITE_DONE) return explain(db_, rc);
    }
    return t.Commit();
  }();
  // After a failed sync the kernel may have dropped the unwritten pages: what the file holds is
  // unknown, and nothing more is written to it.
  if (vfs_->SyncFailed()) {
    lastFailure_ = Failure::InDoubt;
    std::string why = "a sync of the store file " + path_ + " failed";
    if (!outcome) why += " (" + outcome.error().text() + ")";
    refuse(why);
    return Error::Plain(why);
  }
  if (!outcome) return outcome;
  if (auto same = checkSameFile(); !same) {
    lastFailure_ = Failure::NotKept;
    refuse(same.error().text());
    return same;
  }
  return {};
}

Result<std::uint64_t> Database::Count() {
  auto n = queryInt(db_, "SELECT count(*) FROM assertions");
  if (!n) return n.error();
  return static_cast<std::uint64_t>(*n);
}

}  // namespace norve::devserver
