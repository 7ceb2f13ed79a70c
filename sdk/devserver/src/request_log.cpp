#include "request_log.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace norve::devserver {
namespace {

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80                   ? 1
                  : (c >= 0xc2 && c <= 0xdf) ? 2
                  : (c >= 0xe0 && c <= 0xef) ? 3
                  : (c >= 0xf0 && c <= 0xf4) ? 4
                                             : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0) return 0;
  if (n == 3 && c == 0xed && b(i + 1) >= 0xa0) return 0;
  if (n == 4 && c == 0xf0 && b(i + 1) < 0x90) return 0;
  if (n == 4 && c == 0xf4 && b(i + 1) >= 0x90) return 0;
  return n;
}

// A JSON string of bytes a client sent: escapes as JSON needs them, and U+FFFD for each byte
// that is not part of well-formed UTF-8 (a text cut short included).
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Sequence(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

void appendTextOrNull(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "null";
  } else {
    appendJSONString(out, s);
  }
}

}  // namespace

template <std::size_t N>
void RequestLog::Text<N>::assign(std::string_view s) {
  size = static_cast<std::uint16_t>(std::min(s.size(), N));
  std::copy_n(s.data(), size, bytes.data());
}

void RequestLog::Record(std::uint64_t timeMillis, std::string_view method, std::string_view path,
                        int status, std::string_view code, std::string_view agent) {
  std::lock_guard lock(mu_);
  Entry& e = ring_[last_ % kCapacity];
  e.id = ++last_;
  e.time = timeMillis;
  e.status = status;
  e.method.assign(method);
  e.path.assign(path);
  e.code.assign(code);
  e.agent.assign(agent);
}

std::string RequestLog::JSON(std::uint64_t since) const {
  // Copied under the lock (fixed-size records), written out after it, so that a reader holds up
  // the serving threads' Record for no more than a copy.
  std::vector<Entry> entries;
  std::uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = last_;
    if (since > last) since = 0;  // an id of an earlier run of the server: all that is kept
    std::uint64_t first = std::max(since, last > kCapacity ? last - kCapacity : 0);
    entries.reserve(static_cast<std::size_t>(last - std::min(first, last)));
    for (std::uint64_t id = last; id > first; --id) entries.push_back(ring_[(id - 1) % kCapacity]);
  }
  std::string out = "{\"requests\":[";
  out.reserve(64 + entries.size() * 192);
  char number[64];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) out += ',';
    std::snprintf(number, sizeof number,
                  "{\"id\":%llu,\"time\":%llu,\"method\":", static_cast<unsigned long long>(e.id),
                  static_cast<unsigned long long>(e.time));
    out += number;
    appendJSONString(out, e.method.view());
    out += ",\"path\":";
    appendJSONString(out, e.path.view());
    std::snprintf(number, sizeof number, ",\"status\":%d,\"code\":", e.status);
    out += number;
    appendTextOrNull(out, e.code.view());
    out += ",\"agent\":";
    appendTextOrNull(out, e.agent.view());
    out += '}';
  }
  std::snprintf(number, sizeof number, "],\"last\":%llu}", static_cast<unsigned long long>(last));
  out += number;
  return out;
}

}  // namespace norve::devserver
