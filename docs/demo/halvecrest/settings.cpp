/*
 * Fills one Settings value from named texts, or stops at the first bad one with a message that
 * names its variable. ReadSettings settles the key first, straight from a variable or through
 * ReadKeyFile, then hands each optional text to its parser. ParseListen, ParseSeconds and
 * ParseCount report only success or failure and write their results only on success, so
 * ReadSettings words the message and an unset variable keeps the default from Settings. Key bytes
 * are wiped where they pass through: the read buffer in ReadKeyFile, the string in the destructor.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvecrest {
namespace {

constexpr std::size_t kMaxKey = 64 * 1024;  // bytes of key, without the file's line break
constexpr std::uint64_t kMaxThreads = 1024;
// Also keeps the product in milliseconds at 1'000'000'000 or less, well inside what llround can
// return.
constexpr double kMaxTimeoutSeconds = 1'000'000;

// Returns the lookup's own pointer. ReadSettings still reads the first key pointer after asking
// for the second, so a Lookup must keep earlier results valid across later calls.
const char* NonEmpty(const Lookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Opened without blocking and judged before a byte is read: a FIFO or a device would hang
// start-up or never end.
bool ReadKeyFile(const char* path, std::string* key, std::string* error) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("JWT_SECRET_FILE: cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Checks the open descriptor, not the path, so the file judged is the file read even if the name
  // is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *error = std::string("JWT_SECRET_FILE: ") + path + " is not a regular file";
    return false;
  }
  // Room for the largest key, its line break and one byte more, so no reallocation leaves a
  // stray copy behind.
  constexpr std::size_t kRoom = kMaxKey + 3;
  key->reserve(kRoom);
  char chunk[4096];
  bool failed = false;
  // A 65536-byte key with "\r\n" is 65538 bytes and ends before the room is full. A file that
  // fills all 65539 still has at least 65537 after the line break is dropped, so the size check
  // below refuses it without reading the rest.
  while (key->size() < kRoom) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kRoom - key->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    key->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A plain memset could be optimised away here, since the buffer is not read again.
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (failed) {
    *error = std::string("JWT_SECRET_FILE: cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  // Editors and "echo" end a file with a line break that is not part of the key.
  if (!key->empty() && key->back() == '\n') key->pop_back();
  if (!key->empty() && key->back() == '\r') key->pop_back();
  if (key->size() > kMaxKey) {
    *error = std::string("JWT_SECRET_FILE: cannot read ") + path + ": larger than 65536 bytes";
    return false;
  }
  // Tested after the line break is dropped, so a file holding just "\n" counts as empty.
  if (key->empty()) {
    *error = std::string("JWT_SECRET_FILE: ") + path + " holds no key";
    return false;
  }
  return true;
}

// Rounds to whole milliseconds but gives at least 1: "1.5" becomes 1500, and "0.0001" becomes 1
// instead of a zero timeout.
bool ParseSeconds(const char* text, std::chrono::milliseconds* out) {
  errno = 0;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // strtod alone would take leading spaces, signs, "inf" and "nan"; requiring a digit first
  // refuses them, and ".5" too.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > kMaxTimeoutSeconds || !(text[0] >= '0' && text[0] <= '9')) {
    return false;
  }
  *out = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  return true;
}

bool ParseCount(const char* text, std::uint64_t* out) {
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit of 5 just fits and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Empty text leaves value at 0 and is refused here too.
  if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) return false;
  *out = value;
  return true;
}

}  // namespace

// Growing to capacity() does not reallocate, so the wipe reaches the buffer that held the key.
Settings::~Settings() {
  // The whole buffer: a moved-from short key leaves its bytes behind with a length of 0.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
}

bool ParseListen(std::string_view text, std::string* host, std::uint16_t* port) {
  // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (h.find(':') == std::string_view::npos) return false;
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 host needs brackets
  }
  if (!h.empty() && !IpAddress::Parse(h)) return false;
  // Five digits at most keep value below 100000, so the sum cannot overflow before the range
  // check.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *host = std::string(h);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<Settings> ReadSettings(const Lookup& lookup, std::string* error) {
  Settings s;
  const char* secret = NonEmpty(lookup, "JWT_SECRET");
  const char* secret_file = NonEmpty(lookup, "JWT_SECRET_FILE");
  if (secret != nullptr && secret_file != nullptr) {
    *error = "JWT_SECRET and JWT_SECRET_FILE are both set: give the token key in only one of them";
    return std::nullopt;
  }
  if (secret != nullptr) {
    // Copies up to the first zero byte; a key containing one has to come from a file.
    s.secret = secret;
  } else if (secret_file != nullptr) {
    if (!ReadKeyFile(secret_file, &s.secret, error)) return std::nullopt;
  } else {
    *error =
        "JWT_SECRET is not set: give the token key in JWT_SECRET, or the name of a file holding "
        "it in JWT_SECRET_FILE";
    return std::nullopt;
  }

  if (const char* listen = NonEmpty(lookup, "DEMO_LISTEN")) {
    if (!ParseListen(listen, &s.listen_host, &s.listen_port)) {
      *error = std::string(
                   "DEMO_LISTEN: want host:port, :port or [v6]:port with a numeric host, "
                   "got \"") +
               listen + "\"";
      return std::nullopt;
    }
  }
  if (const char* allow = NonEmpty(lookup, "DEMO_FETCH_ALLOW")) {
    std::string why;
    auto list = AllowList::Parse(allow, &why);
    if (!list) {
      *error = "DEMO_FETCH_ALLOW: " + why;
      return std::nullopt;
    }
    s.fetch.allow = std::move(*list);
  }
  if (const char* timeout = NonEmpty(lookup, "DEMO_FETCH_TIMEOUT")) {
    if (!ParseSeconds(timeout, &s.fetch.timeout)) {
      *error = std::string("DEMO_FETCH_TIMEOUT: want a positive number of seconds, got \"") +
               timeout + "\"";
      return std::nullopt;
    }
  }
  if (const char* cap = NonEmpty(lookup, "DEMO_FETCH_MAX_BYTES")) {
    if (!ParseCount(cap, &s.fetch.max_bytes)) {
      *error = std::string("DEMO_FETCH_MAX_BYTES: want a positive whole number of bytes, got \"") +
               cap + "\"";
      return std::nullopt;
    }
  }
  if (const char* memory = NonEmpty(lookup, "DEMO_FETCH_MEMORY")) {
    if (!ParseCount(memory, &s.fetch_memory)) {
      *error = std::string("DEMO_FETCH_MEMORY: want a positive whole number of bytes, got \"") +
               memory + "\"";
      return std::nullopt;
    }
  }
  if (const char* threads = NonEmpty(lookup, "DEMO_THREADS")) {
    std::uint64_t count = 0;
    // Checked at 64 bits before the cast, which would turn 4294967297 into 1. ParseCount refuses
    // 0, leaving that value to mean unset.
    if (!ParseCount(threads, &count) || count > kMaxThreads) {
      *error =
          std::string("DEMO_THREADS: want a whole number from 1 to 1024, got \"") + threads + "\"";
      return std::nullopt;
    }
    s.threads = static_cast<unsigned>(count);
  }
  return s;
}

}  // namespace halvecrest
