#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace norve::devserver {
namespace {

// Made on first use and never destroyed: the writer may be stuck in a write when the process
// exits, and must not be joined then.
LogQueue& standardError() {
  static LogQueue* queue = new LogQueue(STDERR_FILENO, 256 << 10);
  return *queue;
}

// Writes all of `text`; false when the descriptor is gone (its reader closed it, say).
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      usleep(1000);  // a descriptor left non-blocking by whoever passed it to us
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Log(std::string_view message) {
  standardError().Push(LogLine(std::time(nullptr), message));
}

bool FlushLog(std::chrono::milliseconds limit) {
  return standardError().Flush(limit);
}

void Fatal(std::string_view message) {
  Log(message);
  FlushLog(std::chrono::seconds(1));
  std::exit(1);
}

LogQueue::LogQueue(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), thread_([this] { run(); }) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogQueue::Push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (queued_ + line.size() > capacity_) {
      ++dropped_;
      ++unreported_;
      return;
    }
    queued_ += line.size();
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
}

bool LogQueue::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, limit, [&] { return lines_.empty() && !writing_; });
}

std::uint64_t LogQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogQueue::run() {
  std::string batch;
  bool gone = false;  // the descriptor cannot be written any more: lines are discarded
  for (;;) {
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      written_.notify_all();
      wake_.wait(lock, [&] { return stopping_ || !lines_.empty() || unreported_ > 0; });
      if (lines_.empty() && unreported_ == 0) return;  // stopping, and all is written
      batch.clear();
      for (const std::string& line : lines_) batch += line;
      lines_.clear();
      queued_ = 0;
      if (unreported_ > 0) {
        // Reported after the lines that were kept, so it says what went missing before now.
        batch += LogLine(std::time(nullptr), std::to_string(unreported_) +
                                                 " log lines were dropped: standard error was "
                                                 "not taking them fast enough");
        unreported_ = 0;
      }
      writing_ = true;
    }
    if (!gone) gone = !writeAll(fd_, batch);
  }
}

}  // namespace norve::devserver
