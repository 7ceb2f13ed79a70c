// ASCII text helpers shared by the service's parts: case-insensitive comparison, lower-casing and
// trimming of blanks (space and horizontal tab), as HTTP and URLs need them; no locale is used.
//
//   EqualsNoCase("Chunked", "chunked");         // true
//   StartsWithNoCase("HTTPS://a", "https://");  // true
//   TrimBlanks(" gzip\t");                      // "gzip"
#pragma once

#include <string>
#include <string_view>

namespace halvecrest {

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string LowerAscii(std::string_view text);
std::string_view TrimBlanks(std::string_view text);

}  // namespace halvecrest
