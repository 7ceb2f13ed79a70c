// Reads input one line at a time with a cap on a line's length, so a file without line breaks
// (or a hostile stream) costs a bounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace norve::cli {

/// One piece of input: a line, or a JSON text that may span lines.
struct Line {
  long number = 0;    // the line it starts on, counted from 1
  std::string text;   // without the line break (and without a "\r" before it)
  std::string error;  // why the piece cannot be used (too long, say); `text` is then empty
};

/// Where the batch runner takes its pieces from.
class Source {
 public:
  virtual ~Source() = default;
  /// The next piece; false at the end of the input or on a read error (see `failed()`).
  virtual bool Next(Line& line) = 0;
  virtual bool failed() const = 0;
  /// Why reading failed: the system's reason ("Is a directory"), or "line 1: byte order mark".
  virtual std::string why() const { return ""; }
};

/// A source read from a file in chunks into one buffer, which both readers scan. Each chunk is
/// what one read of the file's descriptor gives, so a line is answered as soon as it is complete
/// even when more input is slow to come (a pipe held open). Input that starts with a UTF-8 byte
/// order mark is refused whole: nothing after it is read.
class BufferedSource : public Source {
 public:
  bool failed() const override { return failed_; }
  std::string why() const override { return why_; }

 protected:
  /// Reads from `file`, which the caller keeps open and on which nothing was read through stdio.
  explicit BufferedSource(std::FILE* file) : file_(file) {}
  /// Appends the file's next chunk to `buffer_`; false at its end or on a read error.
  bool fill();
  /// Drops the bytes before `pos_`.
  void compact() {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }

  std::string buffer_;
  std::size_t pos_ = 0;  // the next unread byte

 private:
  // One read(2) of the descriptor, appended; 0 at the end, -1 on an error (kept in why_).
  long readChunk();

  std::FILE* file_;
  bool eof_ = false;
  bool failed_ = false;
  bool started_ = false;  // the start of the input was checked for a byte order mark
  std::string why_;
};

class LineReader final : public BufferedSource {
 public:
  /// Reads from `file`, which the caller keeps open; lines longer than `maxLength` bytes come
  /// back with the error "line is longer than N bytes" and are skipped without being held.
  LineReader(std::FILE* file, std::size_t maxLength)
      : BufferedSource(file), maxLength_(maxLength) {}

  bool Next(Line& line) override;

 private:
  std::string tooLong() const;

  std::size_t maxLength_;
  long number_ = 0;
};

}  // namespace norve::cli
