#include "database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <norve/json.hpp>
#include <norve/signer.hpp>

#include "log.hpp"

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

// The object of `text` when it is an object exactly as the server writes it: the SDK's JSON of an
// ObjectValue.
std::optional<ObjectValue> objectOf(const std::string& text) {
  Assertion holder;
  if (!FromJSON("{\"object\":" + text + "}", holder)) return std::nullopt;
  auto again = ToJSON(holder.Object);
  if (!again || *again != text) return std::nullopt;
  return std::move(holder.Object);
}

// One row as read back, before it is checked against its hash.
struct Row {
  sqlite3_int64 seq = 0;
  Record record;
  const ObjectValue* object = nullptr;
};

// Why `row` is not one that the server could have written, or nothing when it is: its texts keep
// the rules a request is held to, and its stored hash is the hash of its fields, worked out by the
// same functions that made it (norve::CanonicalMessage, StoredHash). `scratch` is reused.
std::optional<std::string> problemOf(const Row& row, Assertion& scratch) {
  const Record& r = row.record;
  if (r.subject.size() > kMaxSubjectBytes || r.predicate.size() > kMaxPredicateBytes)
    return "has a subject or predicate longer than a request may store";
  scratch.Subject = r.subject;
  scratch.Predicate = r.predicate;
  scratch.Object = *row.object;
  scratch.Confidence = r.confidence;
  scratch.SourceHash = HexEncode(r.sourceHash);
  scratch.SourceClass = r.sourceClass;
  scratch.Lifecycle = r.lifecycle;
  if (r.visualHash) {
    scratch.VisualHash = HexEncode(*r.visualHash);
  } else {
    scratch.VisualHash.reset();
  }
  if (auto valid = scratch.Validate(); !valid)
    return "breaks a rule that every request keeps (" + valid.error().text() + ")";
  auto message = CanonicalMessage(scratch);
  if (!message)
    return "has fields whose signed message cannot be made (" + message.error().text() + ")";
  if (StoredHash(*message, r.agentKey) != r.hash)
    return "has a stored hash that is not the hash of its fields";
  return std::nullopt;
}

// Runs `work(begin, end)` over [0, n) split among up to `threads` threads, this one included.
template <class Work>
void inParallel(std::size_t n, unsigned threads, const Work& work) {
  threads = static_cast<unsigned>(std::clamp<std::size_t>(n / 256, 1, threads));
  std::vector<std::thread> helpers;
  const std::size_t step = (n + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    auto part = [&, t] { work(std::min(n, t * step), std::min(n, (t + 1) * step)); };
    try {
      helpers.emplace_back(part);
    } catch (const std::system_error&) {  // no thread to be had: this one does that part
      part();
    }
  }
  work(0, std::min(n, step));
  for (auto& h : helpers) h.join();
}

// Texts other than subject and predicate hold valid UTF-8 too (the JSON reader refuses anything
// else); checked by the SDK's own rule, with Validate, once per distinct text.
bool validText(const std::string& text) {
  static const Assertion base = [] {
    Assertion a;
    a.Object = {"Text", "x"};
    a.SourceHash = std::string(64, '0');
    return a;
  }();
  Assertion a = base;
  a.Subject = text;
  return static_cast<bool>(a.Validate());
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
  // Checkpoints are run by Append, not inside SQLite's commit, so that one that fails is seen:
  // SQLite's own would fail silently while the log grows. A log cut back after a checkpoint keeps
  // the disk bounded once it has grown.
  sqlite3_wal_hook(
      raw,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Database*>(self)->logFrames_ = frames;
        return SQLITE_OK;
      },
      db.get());
  if (auto limit =
          queryText(raw, ("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit)).c_str());
      !limit)
    return limit.error();
  auto pageSize = queryInt(raw, "PRAGMA page_size");
  if (!pageSize) return pageSize.error();
  db->pageSize_ = static_cast<int>(*pageSize);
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
  // A file replaced since the last commit is let go of now: its log must not stay at the path.
  if (fd_ >= 0 && !letGo_ && !checkSameFile()) letGoOfPath();
  sqlite3_finalize(insert_);
  // Checkpoints the WAL into the database file, then removes the log (only while it is the one
  // opened: see WatchedVfs).
  sqlite3_close(db_);
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Database::prepare() {
  int rc = sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr);
  if (rc != SQLITE_OK) return explain(db_, rc);
  return {};
}

Result<void> Database::Load(Store& into) {
  Statement s(db_, kSelectAll);
  if (!s.ok()) return explain(db_, sqlite3_errcode(db_));
  sqlite3_stmt* st = s.get();
  auto damaged = [](sqlite3_int64 seq, std::string_view why) {
    std::string text = "damaged (assertion ";
    text += std::to_string(seq);
    text += ' ';
    text += why;
    text += ')';
    return Error::Plain(std::move(text));
  };
  // Rows are read in batches on this thread. While a few threads work out the hashes of one
  // batch, this thread puts the batch before into the store (in order) and reads the next, so
  // the check costs little more than the reading. Each object is parsed once per batch: most rows
  // share their object with others.
  constexpr std::size_t kBatch = 8192;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
  struct Batch {
    std::vector<Row> rows{kBatch};
    std::unordered_map<std::string, ObjectValue> objects;
    std::vector<std::optional<std::string>> problems{kBatch};
    std::size_t n = 0;
    std::optional<Error> readError;  // of row n, found while reading
  };
  std::array<Batch, 2> batches;
  std::unordered_map<std::string, bool> texts;  // source classes and lifecycles seen
  std::thread verifying;
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{verifying};
  auto verify = [threads](Batch& b) {
    inParallel(b.n, threads, [&b](std::size_t begin, std::size_t end) {
      Assertion scratch;
      for (std::size_t i = begin; i < end; ++i) b.problems[i] = problemOf(b.rows[i], scratch);
    });
  };
  // The rows before one that failed to read are checked too: the first bad row is named.
  auto store = [&](Batch& b) -> Result<void> {
    for (std::size_t i = 0; i < b.n; ++i) {
      if (b.problems[i]) return damaged(b.rows[i].seq, *b.problems[i]);
      if (into.Insert(b.rows[i].record) == Store::Inserted::Duplicate)
        return damaged(b.rows[i].seq, "is stored twice");
    }
    if (b.readError) return *b.readError;
    return {};
  };
  Batch* pending = nullptr;  // verified (or being verified), not yet stored
  int rc = SQLITE_ROW;
  for (std::size_t k = 0; rc == SQLITE_ROW; ++k) {
    Batch& b = batches[k % 2];
    b.objects.clear();
    b.n = 0;
    b.readError.reset();
    if (texts.size() > 4096) texts.clear();
    while (b.n < kBatch && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row& row = b.rows[b.n];
      Record& r = row.record;
      row.seq = sqlite3_column_int64(st, kSeq);
      std::array<std::uint8_t, 8> visual{};
      bool hasVisual = sqlite3_column_type(st, kVisualHash) != SQLITE_NULL;
      if (!blobOf(st, kHash, r.hash) || !blobOf(st, kAgent, r.agentKey) ||
          !textOf(st, kSubject, r.subject) || !textOf(st, kPredicate, r.predicate) ||
          !textOf(st, kObject, r.objectJSON) ||
          sqlite3_column_type(st, kConfidence) != SQLITE_FLOAT ||
          !optionalTextOf(st, kSourceClass, r.sourceClass) ||
          !optionalTextOf(st, kLifecycle, r.lifecycle) || !blobOf(st, kSourceHash, r.sourceHash) ||
          (hasVisual && !blobOf(st, kVisualHash, visual))) {
        b.readError = damaged(row.seq, "has a field of the wrong kind or size");
        break;
      }
      r.confidence = sqlite3_column_double(st, kConfidence);
      if (!std::isfinite(r.confidence) || r.confidence < 0 || r.confidence > 1) {
        b.readError = damaged(row.seq, "has a confidence outside 0 to 1");
        break;
      }
      auto known = b.objects.find(r.objectJSON);
      if (known == b.objects.end()) {
        auto object = objectOf(r.objectJSON);
        if (!object) {
          b.readError = damaged(row.seq, "has an object that is not its JSON text");
          break;
        }
        known = b.objects.emplace(r.objectJSON, std::move(*object)).first;
      }
      row.object = &known->second;
      bool textsHold = true;
      for (const auto* text : {&r.sourceClass, &r.lifecycle}) {
        if (!*text) continue;
        auto [it, fresh] = texts.try_emplace(**text, false);
        if (fresh) it->second = validText(**text);
        textsHold = textsHold && it->second;
      }
      if (!textsHold) {
        b.readError = damaged(row.seq, "has a source class or lifecycle that is not valid UTF-8");
        break;
      }
      r.visualHash = hasVisual ? std::optional(visual) : std::nullopt;
      ++b.n;
    }
    if (!b.readError && rc != SQLITE_ROW && rc != SQLITE_DONE) b.readError = explain(db_, rc);
    if (b.readError) rc = SQLITE_DONE;  // nothing after it is read

    if (verifying.joinable()) verifying.join();
    try {
      verifying = std::thread(verify, std::ref(b));
    } catch (const std::system_error&) {  // no thread to be had: checked here
      verify(b);
    }
    if (pending) {
      if (auto stored = store(*pending); !stored) return stored;
    }
    pending = &b;
  }
  if (verifying.joinable()) verifying.join();
  if (pending) return store(*pending);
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

void Database::RefuseGrowth(bool on) {
  vfs_->RefuseGrowth(on);
}

namespace {
std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
  return text;
}
}  // namespace

void Database::letGoOfPath() {
  letGo_ = true;
  // What the log holds goes into the file that is open, wherever it is now (the file may have
  // been moved), before the log leaves the path.
  (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  const std::string log = vfs_->LogPath().empty() ? path_ + "-wal" : vfs_->LogPath();
  std::string said = "the store file " + path_ + " was removed or replaced while in use: ";
  switch (vfs_->RemoveOwnLog()) {
    case WatchedVfs::LogRemoval::Removed:
      said += "its write-ahead log " + log +
              " was removed with it, so that it is never read into another store";
      break;
    case WatchedVfs::LogRemoval::Missing:
      said += "its write-ahead log is no longer at " + log;
      break;
    case WatchedVfs::LogRemoval::Replaced:
      said += log + " is another file now and is left as it is";
      break;
    case WatchedVfs::LogRemoval::Failed:
      said += "its write-ahead log " + log + " could not be removed (" + std::strerror(errno) +
              "); remove it before starting a server on " + path_;
      break;
  }
  Log(said);
}

Result<void> Database::CheckFile() {
  if (letGo_) return {};
  if (auto same = checkSameFile(); !same) {
    refuse(same.error().text());
    letGoOfPath();
    return same;
  }
  return {};
}

// Folds the log into the file once it has grown past kCheckpointPages. With the file's exclusive
// lock held there are no other readers, so a checkpoint that succeeds takes the whole log and the
// next commit starts it again from the beginning.
void Database::Checkpoint() {
  if (Refusal()) return;
  checkpoint();
  // A sync of the checkpoint that failed leaves the file in doubt, as one of a commit does; the
  // commits before were synced in the log already.
  if (vfs_->SyncFailed()) refuse("a sync of the store file " + path_ + " failed (in a checkpoint)");
}

void Database::checkpoint() {
  if (logFrames_ < kCheckpointPages) return;
  // A checkpoint that fails may have copied most of the log before the page that could not be
  // written; while they fail, one is tried at most once per kCheckpointRetry.
  const auto now = std::chrono::steady_clock::now();
  if (checkpointFailing_ && now - lastCheckpointAttempt_ < kCheckpointRetry) return;
  lastCheckpointAttempt_ = now;
  const double logBytes = 32.0 + static_cast<double>(logFrames_) * (pageSize_ + 24);
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    if (checkpointFailing_)
      Log("a checkpoint of the store file " + path_ + " succeeded again: the write-ahead log (" +
          mebibytes(logBytes) + ") is in the file");
    checkpointFailing_ = false;
    unreportedCheckpointFailures_ = 0;
    logFrames_ = 0;
    return;
  }
  checkpointFailing_ = true;
  ++unreportedCheckpointFailures_;
  if (lastCheckpointReport_ && now - *lastCheckpointReport_ < kCheckpointReport) return;
  std::string said = "a checkpoint of the store file " + path_ + " failed (" + errorOf(db_) +
                     "): its write-ahead log " +
                     (vfs_->LogPath().empty() ? path_ + "-wal" : vfs_->LogPath()) + " holds " +
                     mebibytes(logBytes) + " (" + std::to_string(logFrames_) +
                     " pages) and grows with every commit until a checkpoint succeeds";
  if (unreportedCheckpointFailures_ > 1)
    said += " (" + std::to_string(unreportedCheckpointFailures_) +
            " checkpoints failed since the last report)";
  Log(said);
  lastCheckpointReport_ = now;
  unreportedCheckpointFailures_ = 0;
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
  if (auto same = CheckFile(); !same) return same;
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
  if (auto same = CheckFile(); !same) {
    lastFailure_ = Failure::NotKept;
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
