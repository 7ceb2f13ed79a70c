// A SQLite VFS over the system's default that passes every call through and watches the syncs: a
// sync that fails leaves the file's state in doubt, whatever SQLite then reports (a failed sync
// during a checkpoint that runs after a commit, say). It also knows its write-ahead log by
// identity (device and inode), and removes a file at the log's path only while it is that log, so
// that a log never meets another database put at the path. Tests make syncs and growth of the
// database file fail through it too.
//
//   WatchedVfs vfs;
//   if (auto ok = vfs.Register(); !ok) fail(ok.error().text());
//   sqlite3_open_v2(path, &db, flags, vfs.Name());
//   ...
//   if (vfs.SyncFailed()) refuseWrites();
#pragma once

#include <memory>
#include <string>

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
  /// While on, writes that would make a main database file grow fail as on a full disk.
  void RefuseGrowth(bool on);

  enum class LogRemoval {
    Removed,   // the file at the log's path was this VFS's log, and is gone
    Missing,   // nothing is at the path (or no log was opened)
    Replaced,  // another file is at the path now: left as it is
    Failed,    // it was the log, but could not be removed
  };
  /// Removes the write-ahead log this VFS opened from its path, if the path still names it.
  /// SQLite's own deletion of the log goes through the same check.
  LogRemoval RemoveOwnLog();
  /// The path of the write-ahead log as SQLite opened it ("" before it is opened).
  std::string LogPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norve::devserver
