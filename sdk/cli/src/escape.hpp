// Texts that come from a server or an input, made safe to print: every control character (C0,
// DEL, C1, U+2028 and U+2029) and every byte that is not part of valid UTF-8 becomes a visible
// escape, so that such a text can neither break the line format nor drive the terminal.
//
// Example:
//
//   OneLine("a\nb\x1b[2J")   // "a\\nb\\x1b[2J"
//   Field("ab cd")           // "ab\\x20cd": one field of a space-separated line
#pragma once

#include <string>
#include <string_view>

namespace norve::cli {

/// `text` on one line: "\n", "\r" and "\t" for those, "\xNN" for other C0 controls, DEL and bytes
/// that are not valid UTF-8, "\u00NN" for C1 controls, "\u2028" and "\u2029" for the line and
/// paragraph separators; everything else unchanged.
std::string OneLine(std::string_view text);

/// `OneLine` with spaces escaped too ("\x20"), for a text printed as one field of a line.
std::string Field(std::string_view text);

/// A JSON text with DEL, the C1 controls and U+2028/U+2029 written as \u escapes: the same JSON
/// value, safe on a terminal. (Such characters can only stand inside strings, where the escape
/// means the same character.)
std::string TerminalJson(std::string_view json);

}  // namespace norve::cli
