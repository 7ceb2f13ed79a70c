// Runs one piece of work per input line on N threads and prints the outcomes in input order.
//
// A reader thread takes lines from the input into a bounded window, the workers take lines from
// the window, and the calling thread prints each finished line as soon as every line before it is
// printed. So memory stays bounded on endless input, and output appears while the run goes on.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "line_reader.hpp"

namespace norve::cli {

/// What one line produced: text for standard output, text for standard error, and whether the
/// line failed.
struct Outcome {
  std::string out;
  std::string err;
  bool failed = false;
};

/// Called from several threads at once; `text` is the line without its line break.
using LineWork = std::function<Outcome(long line, std::string_view text)>;

/// Starts one line's work and reports its outcome through `done` exactly once, from any thread.
/// `text` is valid only during the call.
using AsyncLineWork =
    std::function<void(long line, std::string_view text, std::function<void(Outcome)> done)>;

struct BatchOptions {
  int jobs = 1;
  /// Show a progress line on `err` (the caller decides: only when it is a terminal).
  bool progress = false;
  /// The number of lines, when known beforehand, for the progress line.
  std::optional<long> total;
};

struct BatchSummary {
  long lines = 0;   // lines given to the work (blank lines are skipped)
  long failed = 0;  // lines whose outcome failed, too-long lines included
  bool readFailed = false;
};

/// Runs `work` on every line of `reader` that is not blank. A line over the reader's cap fails
/// with "LINE error: line is longer than N bytes".
BatchSummary RunBatch(LineReader& reader, std::size_t maxLine, const LineWork& work,
                      const BatchOptions& options, std::FILE* out, std::FILE* err);

/// The same with work in flight: one thread starts the lines, at most `options.jobs` at once
/// and, beyond the first, at most 64 MiB of their text.
BatchSummary RunBatchInFlight(LineReader& reader, std::size_t maxLine, const AsyncLineWork& work,
                              const BatchOptions& options, std::FILE* out, std::FILE* err);

/// `text` on one line: line breaks and other control characters as visible escapes ("\n",
/// "\x1b"), so that a peer's text can neither break the line format nor drive the terminal.
std::string OneLine(std::string_view text);

/// The progress line's text, e.g. "1200/5000 done, 850/s, 2 failed".
std::string ProgressText(long done, std::optional<long> total, double seconds, long failed);

}  // namespace norve::cli
