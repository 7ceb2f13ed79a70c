#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace norve::cli {

std::string LineReader::tooLong() const {
  return "line is longer than " + std::to_string(maxLength_) + " bytes";
}

long BufferedSource::readChunk() {
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fileno(file_), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever shared it: wait for input as a blocking one.
      pollfd in{fileno(file_), POLLIN, 0};
      if (::poll(&in, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) {
      why_ = std::strerror(errno);
      return -1;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
}

bool BufferedSource::fill() {
  if (eof_) return false;
  const std::size_t before = buffer_.size();
  long n = readChunk();
  // The first bytes may come one read at a time: enough of them to tell a byte order mark.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (!started_ && n > 0 && buffer_.size() < kBom.size() &&
         kBom.starts_with(std::string_view(buffer_))) {
    n = readChunk();
  }
  if (!started_ && buffer_.size() > before) {
    started_ = true;
    if (std::string_view(buffer_).starts_with(kBom)) {
      buffer_.clear();
      pos_ = 0;
      why_ = "line 1: byte order mark";
      n = -1;
    }
  }
  if (n <= 0) {
    eof_ = true;
    failed_ = n < 0;
    // What came before an error is still read; nothing after it.
    return buffer_.size() > before;
  }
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
