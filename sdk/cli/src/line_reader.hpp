// Reads input one line at a time with a cap on a line's length, so a file without line breaks
// (or a hostile stream) costs a bounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace norve::cli {

struct Line {
  long number = 0;       // counted from 1
  std::string text;      // without the line break (and without a "\r" before it)
  bool tooLong = false;  // the line was longer than the cap; `text` is empty
};

class LineReader {
 public:
  /// Reads from `file`, which the caller keeps open; lines longer than `maxLength` bytes are
  /// reported as too long and skipped without being held.
  LineReader(std::FILE* file, std::size_t maxLength) : file_(file), maxLength_(maxLength) {}

  /// The next line; false at the end of the input or on a read error (see `failed()`).
  bool Next(Line& line);
  bool failed() const { return failed_; }
  /// Appends the input read ahead but not yet returned as lines, and forgets it.
  void TakeBuffered(std::string& out);

 private:
  bool fill();

  std::FILE* file_;
  std::size_t maxLength_;
  std::string buffer_;
  std::size_t pos_ = 0;
  long number_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

/// Reads the whole of `file` into `out`, failing (false) once it exceeds `maxBytes`.
bool ReadAll(std::FILE* file, std::size_t maxBytes, std::string& out);

}  // namespace norve::cli
