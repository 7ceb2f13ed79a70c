// Child processes for tests: run a program to the end, or keep a server running in the
// background with its outputs going to files that the test can read (its start-up line, say).
//
// Example:
//
//   testsupport::BackgroundProgram server({SERVER_PATH, "--listen", "127.0.0.1:0"});
//   std::string line = server.WaitForLine("listening on");  // "" if it exited or timed out
//   ...
//   EXPECT_EQ(server.Stop(SIGTERM), 0);
//
//   auto run = testsupport::RunProgram({PROGRAM_PATH, "--help"});
//   EXPECT_EQ(run.exitStatus, 0) << run.err;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ProgramRun {
  int exitStatus = -1;  // -1 when it did not start or did not exit normally
  std::string out;
  std::string err;
};

/// The whole environment of a child ("NAME=value" entries); none means the test's own.
using Environment = std::optional<std::vector<std::string>>;

/// The test's own environment without the variables whose names start with one of `prefixes`,
/// followed by `extra`: a child that sees only the settings a test gives it.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& prefixes,
                                            const std::vector<std::string>& extra = {});

/// Runs argv[0] (a path, not searched in PATH) with the arguments, standard input from
/// /dev/null, and collects both outputs. A program still running after `limit` is killed
/// (exitStatus -1).
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      const Environment& environment = std::nullopt);

class BackgroundProgram {
 public:
  /// Starts argv[0] with standard input from /dev/null and both outputs in temporary files.
  explicit BackgroundProgram(const std::vector<std::string>& argv,
                             const Environment& environment = std::nullopt);
  ~BackgroundProgram();  // kills the child if it still runs, removes the files
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// False when the program could not be started.
  bool Started() const { return started_; }

  /// Waits until standard error holds a line containing `text`; returns that line ("" when the
  /// program exits first or on timeout).
  std::string WaitForLine(const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  /// Waits for the program to end by itself; its exit status, or -1 on timeout or when it did
  /// not exit normally.
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Sends `signal` and returns the exit status (-1 when it did not exit normally).
  int Stop(int signal);
  pid_t pid() const { return pid_; }

 private:
  bool reap(bool block);

  bool started_ = false;
  pid_t pid_ = -1;  // -1 once reaped
  int status_ = -1;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace testsupport
