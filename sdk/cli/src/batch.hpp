// Runs one piece of work per input line and prints the outcomes in input order: on N threads
// (`RunBatch`), or as N pieces in flight started from one thread (`RunBatchInFlight`).
//
// A reader thread takes lines from the input into a bounded window, the workers (or the one
// starting thread) take lines from the window, and the calling thread prints each finished line
// as soon as every line before it is printed. So memory stays bounded on endless input, and
// output appears while the run goes on. Once standard output cannot be written, no further piece
// is started: its receipt would be lost.
//
// Example (pieces in flight, each finished later from another thread):
//
//   AsyncLineWork send = [&](long line, std::string_view text, std::function<void(Outcome)> done) {
//     client.AssertAsync({}, parse(text), [line, done](norve::Result<std::string> hash) {
//       done({std::to_string(line) + " " + *hash + "\n", "", false});
//     });
//   };
//   BatchSummary summary = RunBatchInFlight(reader, send, {.jobs = 64}, Stdout(), stderr);
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "line_reader.hpp"
#include "output.hpp"

namespace norve::cli {

/// What one line produced: text for standard output, text for standard error, whether the line
/// failed and, if so, the exit status its failure asks for (1 definite, 3 bad input, 4 the
/// server unavailable).
struct Outcome {
  std::string out;
  std::string err;
  bool failed = false;
  int status = 1;
};

/// The exit status of a run whose failed lines asked for `a` and `b`: 4 (another try may help)
/// over 1 (a definite failure) over 3 (input to mend) over 0.
int WorseStatus(int a, int b);

/// Called from several threads at once; `text` is the line without its line break.
using LineWork = std::function<Outcome(long line, std::string_view text)>;

/// Starts one piece's work and reports its outcome through `done` exactly once, from any thread
/// or from within the call itself. Called from one thread; `text` is valid only during the call.
/// `done` must not block: it holds up whatever thread finishes the work.
using AsyncLineWork =
    std::function<void(long line, std::string_view text, std::function<void(Outcome)> done)>;

struct BatchOptions {
  /// Worker threads of `RunBatch`; pieces in flight at once for `RunBatchInFlight`.
  int jobs = 1;
  /// Show a progress line on `err` (the caller decides: only when it is a terminal).
  bool progress = false;
  /// Redraw the progress line with the terminal's erase-line sequence; without it (TERM=dumb)
  /// the line is overwritten with spaces.
  bool eraseLine = true;
  /// The number of lines, when known beforehand, for the progress line.
  std::optional<long> total;
  /// `out` writes to the terminal that shows the progress line: the line is erased before any
  /// output is written, so that output never lands after it.
  bool sharedTerminal = false;
};

struct BatchSummary {
  long lines = 0;   // pieces given to the work (blank lines are skipped)
  long failed = 0;  // pieces whose outcome failed, those the source refused included
  int status = 0;   // the worst of their statuses (`WorseStatus`), 0 when none failed
  bool readFailed = false;
  bool writeFailed = false;  // `out` failed; the run stopped taking new pieces
};

/// Runs `work` on every piece of `source` that is not blank. A piece that the source refused
/// fails with "LINE error: ERROR".
BatchSummary RunBatch(Source& source, const LineWork& work, const BatchOptions& options,
                      Writer& out, std::FILE* err);

/// The same with the work in flight: one thread starts the pieces, at most `options.jobs` at once
/// and, beyond the first, at most `kMaxBytesInFlight` of their text.
BatchSummary RunBatchInFlight(Source& source, const AsyncLineWork& work,
                              const BatchOptions& options, Writer& out, std::FILE* err);

/// The most bytes of input whose pieces are in flight at once (a longer piece goes alone).
inline constexpr std::size_t kMaxBytesInFlight = 64u << 20;

/// The progress line's text, e.g. "1200/5000 done, 850/s, 2 failed".
std::string ProgressText(long done, std::optional<long> total, double seconds, long failed);

}  // namespace norve::cli
