/*
 * Turns the raw text of a request target into decoded values and back into URL form. Paths and
 * query strings share one unescaping routine that differs only in how it reads "+". Decoding has
 * to come before cleaning, since "%2e%2e" becomes ".." only once decoded. The functions keep no
 * state between calls.
 */
#include "url.hpp"

#include <vector>

namespace halvecrest {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes and gives "A".
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "%", "?" and "#" fall to the default, so a decoded name holding them cannot be read as an
// escape, a query or a fragment.
bool KeptInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':  // unreserved
    case '/':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  return Unescape(raw, false);
}

std::string CleanPath(std::string_view path) {
  // Views into `path`, so nothing is copied until the result is joined.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      // With nothing left to drop, ".." is ignored: "/a/../../b" gives "/b".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : kept) out.append("/").append(segment);
  // The segments carry no trailing "/", so it is restored here: "/a/" stays "/a/", but "/a/."
  // becomes "/a".
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "." || segment == "..") return false;
    if (segment.empty()) return false;  // a doubled "/" (a trailing one ends the loop first)
    pos = end + 1;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that bytes from 0x80 up index `kHex` correctly: 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= raw_query.size()) {
    std::size_t end = raw_query.find('&', pos);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view pair = raw_query.substr(pos, end - pos);
    // Advanced before the checks below, so that every `continue` moves on to the next pair.
    pos = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // Without "=", `eq` is npos and the whole pair is the name, so "flag" is found with an empty
    // value rather than nullopt.
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A malformed value does not end the search: "a=%zz&a=2" gives "2".
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace halvecrest
