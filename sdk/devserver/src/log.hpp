// The one logger: standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time.
//
// Lines go through a bounded queue that one thread writes out, so a slow or stuck reader of
// standard error never holds up the serving threads: when the queue is full a line is dropped,
// and the number dropped is logged once the writer catches up.
//
//   Log("listening on 127.0.0.1:3000");
//   FlushLog(std::chrono::seconds(1));   // before exiting: waits at most that long
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "norve_common/log_line.hpp"

namespace norve::devserver {

/// The line that Log writes for `message` at time `when`, line break included.
using common::LogLine;
/// Queues one line for standard error; never waits for the write.
void Log(std::string_view message);
/// Waits until the queued lines are written, at most `limit`; false when they were not.
bool FlushLog(std::chrono::milliseconds limit);
/// Logs the message, waits a moment for it to be written, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

/// Lines queued for one descriptor, written by a thread of their own.
class LogQueue {
 public:
  /// At most `capacity` bytes wait at once; more are dropped and counted.
  LogQueue(int fd, std::size_t capacity);
  /// Stops the writer after it has written what is queued; it must not be stuck then.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  void Push(std::string line);
  bool Flush(std::chrono::milliseconds limit);
  /// Lines dropped so far.
  std::uint64_t Dropped() const;

 private:
  void run();

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_, written_;
  std::deque<std::string> lines_;
  std::size_t queued_ = 0;        // bytes in lines_
  bool writing_ = false;          // the writer holds lines taken from the queue
  std::uint64_t dropped_ = 0;     // in all
  std::uint64_t unreported_ = 0;  // dropped since the last report
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace norve::devserver
