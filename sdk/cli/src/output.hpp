// Standard output, with every write and flush checked: a command that cannot deliver its output
// fails ("norve: cannot write output: REASON", exit status 1) instead of reporting success.
//
// Example:
//
//   norve::cli::Stdout().Write(hash + "\n");
//   return norve::cli::FinishOutput(0);  // flushes; 1 (and the message) if any write failed
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace norve::cli {

/// A stdio stream whose first failed write or flush is remembered with its errno.
class Writer {
 public:
  explicit Writer(std::FILE* file) : file_(file) {}

  /// Writes `text`; false once any write or flush on this writer has failed.
  bool Write(std::string_view text);
  bool Flush();
  bool failed() const { return error_ != 0; }
  /// The errno of the first failure, 0 when none.
  int error() const { return error_; }
  std::FILE* file() const { return file_; }

 private:
  std::FILE* file_;
  int error_ = 0;
};

/// The writer over standard output that every command uses.
Writer& Stdout();

/// Flushes standard output and returns `status`, or 1 after printing "norve: cannot write output:
/// REASON" on standard error when a write failed. A reader that went away (EPIPE, as with
/// `| head`) ends the process by SIGPIPE, quietly, as the shell expects.
int FinishOutput(int status);

/// Ends the process as a write to a pipe without a reader does: by SIGPIPE, quietly, even when
/// SIGPIPE was ignored.
[[noreturn]] void EndByBrokenPipe();

/// The text of a failed write: "norve: cannot write output: REASON".
std::string WriteErrorText(int error);

}  // namespace norve::cli
