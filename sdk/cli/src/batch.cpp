#include "batch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace norve::cli {
namespace {

using Clock = std::chrono::steady_clock;

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Input held while its lines wait for a worker or for their turn to be printed.
constexpr std::size_t kMaxHeldBytes = 64u << 20;

struct Slot {
  long number = 0;
  std::size_t size = 0;  // of the line as read
  std::string text;
  bool tooLong = false;
  bool done = false;
  Outcome outcome;
};

class Run {
 public:
  Run(LineReader& reader, std::size_t maxLine, const LineWork& work, const BatchOptions& options,
      std::FILE* out, std::FILE* err)
      : reader_(reader),
        maxLine_(maxLine),
        work_(work),
        options_(options),
        out_(out),
        err_(err),
        capacity_(std::max<std::size_t>(1024, static_cast<std::size_t>(options.jobs) * 256)) {}

  Run(LineReader& reader, std::size_t maxLine, const AsyncLineWork& work,
      const BatchOptions& options, std::FILE* out, std::FILE* err)
      : Run(reader, maxLine, LineWork(), options, out, err) {
    inFlight_ = &work;
  }

  BatchSummary operator()() {
    started_ = Clock::now();
    std::thread readerThread([this] { readLines(); });
    std::vector<std::thread> workers;
    if (inFlight_ != nullptr) {
      workers.emplace_back([this] { start(); });
    } else {
      for (int i = 0; i < std::max(1, options_.jobs); ++i)
        workers.emplace_back([this] { serve(); });
    }
    printInOrder();
    readerThread.join();
    for (auto& w : workers) w.join();
    if (options_.progress) {
      std::fputs(("\r\033[K" + progress() + "\n").c_str(), err_);
      std::fflush(err_);
    }
    summary_.readFailed = reader_.failed();
    return summary_;
  }

 private:
  void readLines() {
    Line line;
    while (reader_.Next(line)) {
      if (!line.tooLong && blank(line.text)) continue;
      std::unique_lock lock(mu_);
      // Bounded in lines and in bytes, whatever the input's speed and its lines' length.
      space_.wait(lock, [&] {
        return window_.empty() || (window_.size() < capacity_ && held_ < kMaxHeldBytes);
      });
      Slot& slot = window_.emplace_back();
      slot.size = line.text.size();
      held_ += slot.size;
      slot.number = line.number;
      slot.text = std::move(line.text);
      slot.tooLong = line.tooLong;
      pending_.push_back(&slot);
      ++summary_.lines;
      lock.unlock();
      workReady_.notify_one();
    }
    std::lock_guard lock(mu_);
    inputDone_ = true;
    workReady_.notify_all();
    resultReady_.notify_all();
  }

  void serve() {
    for (;;) {
      std::unique_lock lock(mu_);
      workReady_.wait(lock, [&] { return !pending_.empty() || inputDone_; });
      if (pending_.empty()) return;
      Slot* slot = pending_.front();
      pending_.pop_front();
      lock.unlock();

      Outcome outcome;
      if (slot->tooLong) {
        outcome.err = std::to_string(slot->number) + " error: line is longer than " +
                      std::to_string(maxLine_) + " bytes\n";
        outcome.failed = true;
      } else {
        outcome = work_(slot->number, slot->text);
      }
      lock.lock();
      slot->outcome = std::move(outcome);
      slot->text = std::string();
      slot->done = true;
      lock.unlock();
      resultReady_.notify_one();
    }
  }

  // Starts every line's work from this one thread, with at most `jobs` lines (and, beyond the
  // first, kMaxHeldBytes of their text) in flight.
  void start() {
    const auto jobs = static_cast<std::size_t>(std::max(1, options_.jobs));
    for (;;) {
      std::unique_lock lock(mu_);
      workReady_.wait(lock, [&] {
        const bool room = running_ == 0 || (running_ < jobs && runningBytes_ < kMaxHeldBytes);
        return (room && !pending_.empty()) || (inputDone_ && pending_.empty());
      });
      if (pending_.empty()) return;
      Slot* slot = pending_.front();
      pending_.pop_front();
      ++running_;
      runningBytes_ += slot->size;
      lock.unlock();
      // Everything after the slot is marked done happens under the lock: the run may end as
      // soon as the lock is let go.
      auto finish = [this, slot](Outcome outcome) {
        std::lock_guard done(mu_);
        slot->outcome = std::move(outcome);
        slot->text = std::string();
        slot->done = true;
        --running_;
        runningBytes_ -= slot->size;
        resultReady_.notify_one();
        workReady_.notify_all();
      };
      if (slot->tooLong) {
        finish({"",
                std::to_string(slot->number) + " error: line is longer than " +
                    std::to_string(maxLine_) + " bytes\n",
                true});
      } else {
        (*inFlight_)(slot->number, slot->text, finish);
      }
    }
  }

  // Prints every finished line whose predecessors are printed; refreshes the progress line.
  void printInOrder() {
    auto nextRefresh = Clock::now();
    for (;;) {
      std::vector<Outcome> ready;
      bool finished = false;
      {
        std::unique_lock lock(mu_);
        resultReady_.wait_for(lock, std::chrono::milliseconds(250), [&] {
          return (!window_.empty() && window_.front().done) || (inputDone_ && window_.empty());
        });
        while (!window_.empty() && window_.front().done) {
          ready.push_back(std::move(window_.front().outcome));
          held_ -= window_.front().size;
          window_.pop_front();
        }
        finished = inputDone_ && window_.empty();
      }
      if (!ready.empty()) space_.notify_one();
      bool wroteErr = false;
      for (const Outcome& o : ready) {
        ++done_;
        if (o.failed) ++summary_.failed;
        if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), out_);
        if (!o.err.empty()) {
          if (options_.progress && !wroteErr) std::fputs("\r\033[K", err_);
          std::fwrite(o.err.data(), 1, o.err.size(), err_);
          wroteErr = true;
        }
      }
      if (!ready.empty()) std::fflush(out_);
      if (options_.progress && !finished && (wroteErr || Clock::now() >= nextRefresh)) {
        std::fputs(("\r\033[K" + progress()).c_str(), err_);
        std::fflush(err_);
        nextRefresh = Clock::now() + std::chrono::milliseconds(250);
      } else if (wroteErr) {
        std::fflush(err_);
      }
      if (finished) return;
    }
  }

  std::string progress() {
    std::optional<long> total = options_.total;
    if (!total) {
      std::lock_guard lock(mu_);
      if (inputDone_) total = summary_.lines;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return ProgressText(done_, total, seconds, summary_.failed);
  }

  LineReader& reader_;
  std::size_t maxLine_;
  const LineWork& work_;
  const BatchOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  const std::size_t capacity_;
  const AsyncLineWork* inFlight_ = nullptr;  // work in flight instead of on worker threads
  Clock::time_point started_;

  std::mutex mu_;
  std::condition_variable workReady_, resultReady_, space_;
  std::deque<Slot> window_;    // lines not yet printed, in input order
  std::deque<Slot*> pending_;  // lines not yet taken by a worker
  bool inputDone_ = false;
  std::size_t held_ = 0;          // bytes of the lines in the window
  BatchSummary summary_;          // lines: under mu_; failed: printing thread only
  long done_ = 0;                 // printing thread only
  std::size_t running_ = 0;       // lines in flight: under mu_
  std::size_t runningBytes_ = 0;  // their text's bytes: under mu_
};

}  // namespace

BatchSummary RunBatch(LineReader& reader, std::size_t maxLine, const LineWork& work,
                      const BatchOptions& options, std::FILE* out, std::FILE* err) {
  return Run(reader, maxLine, work, options, out, err)();
}

BatchSummary RunBatchInFlight(LineReader& reader, std::size_t maxLine, const AsyncLineWork& work,
                              const BatchOptions& options, std::FILE* out, std::FILE* err) {
  return Run(reader, maxLine, work, options, out, err)();
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto c = static_cast<unsigned char>(ch);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey as well.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", next);
      out += buf;
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ProgressText(long done, std::optional<long> total, double seconds, long failed) {
  char buf[160];
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (total) {
    std::snprintf(buf, sizeof buf, "%ld/%ld done, %.0f/s, %ld failed", done, *total, rate, failed);
  } else {
    std::snprintf(buf, sizeof buf, "%ld/? done, %.0f/s, %ld failed", done, rate, failed);
  }
  return buf;
}

}  // namespace norve::cli
