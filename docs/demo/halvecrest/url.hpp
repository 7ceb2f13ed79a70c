// Request-target helpers: percent decoding, lexical path cleaning and query lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvecrest {

// Decodes %XX escapes of a path; nullopt on a malformed escape. '+' stays '+'.
std::optional<std::string> DecodePath(std::string_view raw);

// Lexically cleans a decoded path: one leading "/", no doubled "/", no "." or ".." segments
// ("/.." at the root stays at the root). A trailing "/" survives, except that "/" stays "/".
std::string CleanPath(std::string_view path);

// CleanPath(path) == path, decided without building anything.
bool IsCleanPath(std::string_view path);

// Escapes a decoded path for a URL: unreserved characters, "/" and the sub-delimiters
// "$&+,:;=@" stay, everything else becomes %XX.
std::string EscapePath(std::string_view path);

// The first value of query parameter `name` in a raw query ("a=1&b=2"), decoded with '+' as
// space. Pairs with a malformed escape or a ';' in them are skipped. nullopt when absent.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace halvecrest
