/*
 * Places a thin layer over SQLite's default VFS. The real one still does the file work, while the
 * layer remembers whether a sync failed, can make syncs fail or refuse growth of the main database
 * on request, and deletes the write-ahead log it recorded only while the path still holds the same
 * file. Register has to succeed before a connection can use the VFS by name. From then on SQLite's
 * opens go through a shim in front of each real file, and the public methods read and set the same
 * State through atomics and a mutex.
 */
#include "watched_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace norve::devserver {

// SQLite keeps the address of vfs, vfs.zName points into name, and each open file points back
// here, so a State must stay at one address until the connections using it are closed.
struct WatchedVfs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* under = nullptr;  // the system's VFS, which does the work
  std::string name;
  std::atomic<int> failNext{0};
  // Latched: a later sync that succeeds does not clear it.
  std::atomic<bool> syncFailed{false};
  std::atomic<bool> refuseGrowth{false};
  bool registered = false;

  // The write-ahead log as it was opened: its path and identity.
  std::mutex logMu;
  std::string logPath;
  dev_t logDev = 0;
  ino_t logIno = 0;

  // A file: our header, then the real VFS's file right after it.
  struct File {
    sqlite3_file base;
    State* owner;
    bool mainDb;
    // this + 1 is the first byte past the header; Register makes room for the real file there
    // through szOsFile.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }

  static int sync(sqlite3_file* f, int flags) {
    State* owner = file(f)->owner;
    int rc;
    // The first test keeps ordinary syncs from running the counter down, the second settles races.
    // With 1 left and two threads past the first test, one fetch_sub returns 1 and its sync fails;
    // the other returns 0 and syncs for real, leaving -1, which counts as none.
    if (owner->failNext.load() > 0 && owner->failNext.fetch_sub(1) > 0) {
      rc = SQLITE_IOERR_FSYNC;
    } else {
      rc = real(f)->pMethods->xSync(real(f), flags);
    }
    if (rc != SQLITE_OK) owner->syncFailed.store(true);
    return rc;
  }

  static const sqlite3_io_methods* methods() {
    // Version 3 is claimed whatever the real file offers, so the shared-memory and fetch entries
    // check its version and pointer before forwarding.
    static const sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) {
          int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
          f->pMethods = nullptr;
          return rc;
        },
        [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
          return real(f)->pMethods->xRead(real(f), p, n, o);
        },
        [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
          if (file(f)->mainDb && file(f)->owner->refuseGrowth.load()) {
            sqlite3_int64 size = 0;
            // Overwriting existing bytes still works: in a file of 8192 bytes, a write of 4096 at
            // offset 4096 ends at 8192 and passes, while one at 8192 would end at 12288 and gets
            // SQLITE_FULL. If the size cannot be read, the write is refused too.
            if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK || o + n > size)
              return SQLITE_FULL;
          }
          return real(f)->pMethods->xWrite(real(f), p, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
          return real(f)->pMethods->xTruncate(real(f), size);
        },
        sync,
        [](sqlite3_file* f, sqlite3_int64* size) {
          return real(f)->pMethods->xFileSize(real(f), size);
        },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
        [](sqlite3_file* f, int* out) {
          return real(f)->pMethods->xCheckReservedLock(real(f), out);
        },
        [](sqlite3_file* f, int op, void* arg) {
          return real(f)->pMethods->xFileControl(real(f), op, arg);
        },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
          auto* m = real(f)->pMethods;
          return m->iVersion >= 2 && m->xShmMap ? m->xShmMap(real(f), region, size, extend, out)
                                                : SQLITE_IOERR_SHMMAP;
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
          auto* m = real(f)->pMethods;
          return m->iVersion >= 2 && m->xShmLock ? m->xShmLock(real(f), offset, n, flags)
                                                 : SQLITE_IOERR_SHMLOCK;
        },
        [](sqlite3_file* f) {
          auto* m = real(f)->pMethods;
          if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real(f));
        },
        [](sqlite3_file* f, int deleteFlag) {
          auto* m = real(f)->pMethods;
          return m->iVersion >= 2 && m->xShmUnmap ? m->xShmUnmap(real(f), deleteFlag) : SQLITE_OK;
        },
        [](sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
          auto* m = real(f)->pMethods;
          // Without a real xFetch, a null pointer with SQLITE_OK tells SQLite to fall back to
          // xRead.
          if (m->iVersion >= 3 && m->xFetch) return m->xFetch(real(f), offset, n, out);
          *out = nullptr;
          return SQLITE_OK;
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
          auto* m = real(f)->pMethods;
          return m->iVersion >= 3 && m->xUnfetch ? m->xUnfetch(real(f), offset, p) : SQLITE_OK;
        },
    };
    return &kMethods;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    State* owner = static_cast<State*>(vfs->pAppData);
    File* shim = file(f);
    shim->owner = owner;
    shim->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // Called with under, not vfs, because the copy's pAppData now points to this State.
    int rc = owner->under->xOpen(owner->under, name, shim->real(), flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so the shim has
    // methods exactly when the real file does.
    shim->base.pMethods = shim->real()->pMethods ? methods() : nullptr;
    // SQLite has just opened (or created) the log under the database's exclusive lock, so the
    // file at its path now is the log.
    struct stat st {};
    // Only one log is remembered: opening another replaces the record.
    if (rc == SQLITE_OK && name && (flags & SQLITE_OPEN_WAL) && ::stat(name, &st) == 0) {
      std::lock_guard lock(owner->logMu);
      owner->logPath = name;
      owner->logDev = st.st_dev;
      owner->logIno = st.st_ino;
    }
    return rc;
  }

  // Unlinks `path` if it is the log, by identity. There is a moment between the check and the
  // unlink that no system call closes; a file renamed over the log within it would be removed.
  LogRemoval removeLog(const std::string& path) {
    std::lock_guard lock(logMu);
    if (logPath.empty() || path != logPath) return LogRemoval::Missing;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return LogRemoval::Missing;
    if (st.st_dev != logDev || st.st_ino != logIno) return LogRemoval::Replaced;
    if (::unlink(path.c_str()) != 0) return LogRemoval::Failed;
    return LogRemoval::Removed;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int syncDir) {
    State* owner = static_cast<State*>(vfs->pAppData);
    std::string path = name ? name : "";
    // Decided in a scope of its own, since removeLog takes logMu again and the mutex is not
    // recursive.
    bool isLog;
    {
      std::lock_guard lock(owner->logMu);
      isLog = !owner->logPath.empty() && path == owner->logPath;
    }
    if (!isLog) return owner->under->xDelete(owner->under, name, syncDir);
    switch (owner->removeLog(path)) {
      case LogRemoval::Removed:
      case LogRemoval::Missing:
      case LogRemoval::Replaced:  // not ours: as if it were gone
        return SQLITE_OK;
      case LogRemoval::Failed:
        break;
    }
    return SQLITE_IOERR_DELETE;
  }

  Result<void> Register() {
    static std::atomic<unsigned> counter{0};
    under = sqlite3_vfs_find(nullptr);
    if (!under) return Error::Plain("no SQLite VFS");
    vfs = *under;
    // SQLite finds a VFS by name, so the counter keeps several instances in one process apart.
    name = "norve-devserver-" + std::to_string(counter++);
    vfs.zName = name.c_str();
    vfs.szOsFile = static_cast<int>(sizeof(File)) + under->szOsFile;
    vfs.pAppData = this;
    vfs.pNext = nullptr;
    vfs.xOpen = open;
    vfs.xDelete = remove;
    // The 0 leaves the default VFS as it is: only connections that ask for this name pass through
    // the shim.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return Error::Plain("cannot register a VFS");
    registered = true;
    return {};
  }

  ~State() {
    if (registered) sqlite3_vfs_unregister(&vfs);
  }
};

WatchedVfs::WatchedVfs() : state_(std::make_unique<State>()) {}
WatchedVfs::~WatchedVfs() = default;

Result<void> WatchedVfs::Register() {
  return state_->Register();
}

const char* WatchedVfs::Name() const {
  return state_->name.c_str();
}

bool WatchedVfs::SyncFailed() const {
  return state_->syncFailed.load();
}

// Replaces what is left of an earlier count; 0 ends the failures.
void WatchedVfs::FailNextSyncs(int n) {
  state_->failNext.store(n);
}

// Checked at each write, so it also takes effect on files already open.
void WatchedVfs::RefuseGrowth(bool on) {
  state_->refuseGrowth.store(on);
}

std::string WatchedVfs::LogPath() const {
  std::lock_guard lock(state_->logMu);
  return state_->logPath;
}

// The path is copied and the lock let go before removeLog takes it. If a log at another path is
// opened in between, the paths differ and the answer is Missing, with nothing unlinked.
WatchedVfs::LogRemoval WatchedVfs::RemoveOwnLog() {
  std::string path;
  {
    std::lock_guard lock(state_->logMu);
    path = state_->logPath;
  }
  return state_->removeLog(path);
}

}  // namespace norve::devserver
