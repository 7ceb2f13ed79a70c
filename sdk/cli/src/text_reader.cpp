#include "text_reader.hpp"

#include <cstring>
#include <vector>

namespace norve::cli {
namespace {

// As deep as the SDK's reader goes.
constexpr std::size_t kMaxDepth = 1000;

}  // namespace

bool TextReader::Next(Line& text) {
  text.text.clear();
  text.error.clear();
  for (;;) {
    if (pos_ == buffer_.size()) {
      compact();
      if (!fill()) return false;
    }
    char c = buffer_[pos_];
    if (c == '\n') {
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      break;
    }
    ++pos_;
  }
  // Read bytes go once they are half the buffer: each byte is moved a bounded number of times.
  if (pos_ > buffer_.size() / 2) compact();
  text.number = line_;
  if (buffer_[pos_] == '{' || buffer_[pos_] == '[') {
    scanText(text);
  } else {
    restOfLine(text);
  }
  return true;
}

void TextReader::restOfLine(Line& text) {
  std::size_t from = pos_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
    std::size_t end = nl ? static_cast<const char*>(nl) - buffer_.data() : buffer_.size();
    if (end - pos_ > maxLength_) {
      text.error = "text is longer than " + std::to_string(maxLength_) + " bytes";
      // Drop the rest of the line, holding no more of it than one read.
      while (!nl) {
        buffer_.clear();
        pos_ = 0;
        if (!fill()) return;
        nl = std::memchr(buffer_.data(), '\n', buffer_.size());
      }
      pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
      return;
    }
    if (nl || !fill()) {
      text.text.assign(buffer_, pos_, end - pos_);
      if (!text.text.empty() && text.text.back() == '\r') text.text.pop_back();
      pos_ = end;  // the line break is read as white space before the next text
      return;
    }
    from = end;
  }
}

void TextReader::scanText(Line& text) {
  std::vector<char> open;
  bool inString = false, escaped = false, lineStart = false;
  long line = line_;
  // The first later line that opens an object or an array in its first column: where reading
  // goes on if this text turns out not to close.
  std::size_t restart = std::string::npos;
  long restartLine = 0;
  std::string broken;
  std::size_t i = pos_;
  for (;; ++i) {
    if (i - pos_ >= maxLength_) {
      text.error = "text is longer than " + std::to_string(maxLength_) + " bytes";
      break;
    }
    if (i == buffer_.size()) {
      if (!fill()) {
        text.error = "the JSON text that starts here is not closed";
        break;
      }
    }
    const char b = buffer_[i];
    if (lineStart) {
      lineStart = false;
      if (restart == std::string::npos && (b == '{' || b == '[')) {
        restart = i;
        restartLine = line;
      }
    }
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        inString = false;
      } else if (static_cast<unsigned char>(b) < 0x20) {
        broken = b == '\n' ? "line break inside a string" : "control character inside a string";
      }
    } else if (b == '"') {
      inString = true;
    } else if (b == '{' || b == '[') {
      if (open.size() == kMaxDepth) {
        broken = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      } else {
        open.push_back(b);
      }
    } else if (b == '}' || b == ']') {
      if (open.back() != (b == '}' ? '{' : '[')) {
        broken = std::string("'") + b + "' closes '" + open.back() + "'";
      } else {
        open.pop_back();
        if (open.empty()) {
          text.text.assign(buffer_, pos_, i + 1 - pos_);
          pos_ = i + 1;
          line_ = line;
          return;
        }
      }
    }
    if (!broken.empty()) {
      text.error = broken;
      if (line != text.number) text.error += " (line " + std::to_string(line) + ")";
      break;
    }
    if (b == '\n') {
      ++line;
      lineStart = true;
    }
  }
  if (restart != std::string::npos) {
    pos_ = restart;
    line_ = restartLine;
  } else {
    skipToOpeningLine(i, line);
  }
}

void TextReader::skipToOpeningLine(std::size_t i, long line) {
  bool lineStart = false;  // whether `i` begins a line
  for (;;) {
    if (i == buffer_.size()) {
      // All that was read is passed over: drop it and read on.
      buffer_.clear();
      pos_ = 0;
      i = 0;
      if (!fill()) {
        line_ = line;
        return;
      }
    }
    if (lineStart && (buffer_[i] == '{' || buffer_[i] == '[')) {
      pos_ = i;
      line_ = line;
      return;
    }
    const void* nl = std::memchr(buffer_.data() + i, '\n', buffer_.size() - i);
    lineStart = nl != nullptr;
    if (lineStart) ++line;
    i = nl == nullptr ? buffer_.size()
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
  }
}

}  // namespace norve::cli
