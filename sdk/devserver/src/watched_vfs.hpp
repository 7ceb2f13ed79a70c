// A SQLite VFS over the system's default that passes every call through and watches the syncs: a
// sync that fails leaves the file's state in doubt, whatever SQLite then reports (a failed sync
// during a checkpoint that runs after a commit, say). Tests make syncs fail through it too.
//
//   WatchedVfs vfs;
//   if (auto ok = vfs.Register(); !ok) fail(ok.error().text());
//   sqlite3_open_v2(path, &db, flags, vfs.Name());
//   ...
//   if (vfs.SyncFailed()) refuseWrites();
#pragma once

#include <memory>

#include <norve/result.hpp>

namespace norve::devserver {

class WatchedVfs {
 public:
  WatchedVfs();
  /// Unregisters it: every database opened through it must be closed first.
  ~WatchedVfs();
  WatchedVfs(const WatchedVfs&) = delete;
  WatchedVfs& operator=(const WatchedVfs&) = delete;

  /// Registers it with SQLite under a name of its own (not as the default).
  Result<void> Register();
  /// The name to open databases with.
  const char* Name() const;
  /// A sync of any file opened through it has failed.
  bool SyncFailed() const;
  /// The next `n` syncs fail with an I/O error, as a failing disk would make them.
  void FailNextSyncs(int n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norve::devserver
