// Reads input as a sequence of JSON texts, as jq does: one per line, or whole documents (pretty
// printed over many lines) one after another, each numbered by the line it starts on.
//
// Texts are found by their structure alone (strings, escapes and brackets); what is inside is
// for the caller's reader to judge. A text that cannot be delimited (a line break inside a string,
// a bracket that does not match, one never closed) comes back with an error at the line it began
// on, and reading goes on at the next line that opens an object or an array in its first column,
// so that one broken document costs one error and the valid texts after it are still read. A text
// that starts with anything but "{" or "[" is the rest of its line.
//
// Example:
//
//   TextReader reader(file, 16u << 20);
//   for (Line text; reader.Next(text);) {
//     if (!text.error.empty()) report(text.number, text.error); else check(text.number, text.text);
//   }
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "line_reader.hpp"

namespace norve::cli {

class TextReader final : public BufferedSource {
 public:
  /// Reads from `file`, which the caller keeps open; a text longer than `maxLength` bytes comes
  /// back with an error and is never held whole.
  TextReader(std::FILE* file, std::size_t maxLength)
      : BufferedSource(file), maxLength_(maxLength) {}

  bool Next(Line& text) override;

 private:
  void restOfLine(Line& text);
  void scanText(Line& text);
  // Moves to the next line after position `i` (on line `line`) that starts with "{" or "[".
  void skipToOpeningLine(std::size_t i, long line);

  std::size_t maxLength_;
  long line_ = 1;  // the line of buffer_[pos_]
};

}  // namespace norve::cli
