/*
 * Splits a stdio stream into numbered lines, with a cap on their length. Next takes lines from a
 * buffer that fill extends by up to 64 KiB at a time, and reports an overlong line through its
 * error instead of its text.
 */
#include "line_reader.hpp"

#include <cstring>

namespace norve::cli {

std::string LineReader::tooLong() const {
  return "line is longer than " + std::to_string(maxLength_) + " bytes";
}

bool BufferedSource::fill() {
  if (eof_) return false;
  char chunk[1 << 16];
  std::size_t n = std::fread(chunk, 1, sizeof chunk, file_);
  if (n == 0) {
    eof_ = true;
    // fread returns 0 both at the end and on an error; failed_ keeps the two apart.
    failed_ = std::ferror(file_) != 0;
    return false;
  }
  buffer_.append(chunk, n);
  return true;
}

bool LineReader::Next(Line& line) {
  line.text.clear();
  line.error.clear();
  bool skipping = false;  // inside a line that is over the cap: drop bytes until its end
  for (;;) {
    const char* start = buffer_.data() + pos_;
    std::size_t left = buffer_.size() - pos_;
    const void* nl = std::memchr(start, '\n', left);
    if (nl != nullptr) {
      std::size_t len = static_cast<const char*>(nl) - start;
      line.number = ++number_;
      // The length still includes a final '\r', so that byte counts towards the cap.
      if (skipping || len > maxLength_) {
        line.error = tooLong();
      } else {
        line.text.assign(start, len);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      pos_ += len + 1;
      return true;
    }
    // The line is already too long, so its bytes are dropped and memory stays bounded.
    if (left > maxLength_) {
      skipping = true;
      buffer_.clear();
      pos_ = 0;
    }
    compact();
    if (!fill()) {
      // The last line may lack its line break.
      left = buffer_.size() - pos_;
      // An overlong last line may have left nothing in the buffer but must still be reported.
      if (left == 0 && !skipping) return false;
      line.number = ++number_;
      if (skipping || left > maxLength_) {
        line.error = tooLong();
      } else {
        line.text.assign(buffer_.data() + pos_, left);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      }
      buffer_.clear();
      pos_ = 0;
      return true;
    }
  }
}

}  // namespace norve::cli
