// Child processes for tests: run a program to the end, or keep a server running in the
// background with its standard error going to a file that the test can read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

/// Runs argv[0] with the arguments, standard input closed, and collects both outputs.
/// A program still running after `limit` is killed (exitStatus -1).
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv);
  ~BackgroundProgram();  // kills the child if it still runs

  /// Waits until standard error holds a line containing `text`; returns that line ("" on timeout).
  std::string WaitForLine(const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Stderr() const;
  /// Sends `signal` and returns the exit status (-1 when it did not exit normally).
  int Stop(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string errPath_;
};

}  // namespace testsupport
