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
  std::string error;
  bool done = false;
  Outcome outcome;
};

class Run {
 public:
  Run(Source& reader, const LineWork* work, const AsyncLineWork* inFlight,
      const BatchOptions& options, Writer& out, std::FILE* err)
      : reader_(reader),
        work_(work),
        inFlight_(inFlight),
        options_(options),
        out_(out),
        err_(err),
        capacity_(std::max<std::size_t>(1024, static_cast<std::size_t>(options.jobs) * 256)) {}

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
      std::fputs((redraw(progress()) + "\n").c_str(), err_);
      std::fflush(err_);
    }
    summary_.readFailed = reader_.failed();
    summary_.writeFailed = out_.failed();
    return summary_;
  }

 private:
  void readLines() {
    Line line;
    while (!stopping() && reader_.Next(line)) {
      if (line.error.empty() && blank(line.text)) continue;
      std::unique_lock lock(mu_);
      readerWaiting_ = true;
      // Bounded in lines and in bytes, whatever the input's speed and its lines' length.
      space_.wait(lock, [&] {
        return stopping_ || window_.empty() ||
               (window_.size() < capacity_ && held_ < kMaxHeldBytes);
      });
      readerWaiting_ = false;
      if (stopping_) break;
      Slot& slot = window_.emplace_back();
      slot.size = line.text.size();
      held_ += slot.size;
      slot.number = line.number;
      slot.text = std::move(line.text);
      slot.error = std::move(line.error);
      // Only a line that arrives to an empty queue can be one somebody waits for; the thread
      // starting pieces in flight, which waits for room most of the time, is not woken for
      // nothing at every line.
      const bool wasEmpty = pending_.empty();
      pending_.push_back(&slot);
      ++summary_.lines;
      lock.unlock();
      if (wasEmpty || inFlight_ == nullptr) workReady_.notify_one();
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
      if (!slot->error.empty()) {
        outcome.err = std::to_string(slot->number) + " error: " + slot->error + "\n";
        outcome.failed = true;
        outcome.status = 3;
      } else if (!stopping()) {
        outcome = (*work_)(slot->number, slot->text);
      }
      lock.lock();
      slot->outcome = std::move(outcome);
      slot->text = std::string();
      slot->done = true;
      const bool next = slot == &window_.front();
      lock.unlock();
      if (next) resultReady_.notify_one();
    }
  }

  // Starts every piece from this one thread, with at most `jobs` pieces (and, beyond the first,
  // kMaxBytesInFlight of their text) in flight.
  void start() {
    const auto jobs = static_cast<std::size_t>(std::max(1, options_.jobs));
    for (;;) {
      std::unique_lock lock(mu_);
      workReady_.wait(lock, [&] {
        const bool room = running_ == 0 || (running_ < jobs && runningBytes_ < kMaxBytesInFlight);
        return (room && !pending_.empty()) || (inputDone_ && pending_.empty());
      });
      if (pending_.empty()) return;
      Slot* slot = pending_.front();
      pending_.pop_front();
      ++running_;
      runningBytes_ += slot->size;
      // The text goes with the call: once the slot is done it may be printed and dropped at once.
      std::string text = std::move(slot->text);
      const bool refused = !slot->error.empty();
      const bool skip = stopping_;
      lock.unlock();

      // Marks the slot done. Nothing touches the run after the lock is let go: the run may end
      // as soon as it is.
      auto finish = [this, slot](Outcome outcome) {
        std::lock_guard done(mu_);
        slot->outcome = std::move(outcome);
        slot->done = true;
        --running_;
        runningBytes_ -= slot->size;
        // The printer waits only for the line it prints next.
        if (slot == &window_.front()) resultReady_.notify_one();
        workReady_.notify_one();
      };
      if (refused) {
        finish({"", std::to_string(slot->number) + " error: " + slot->error + "\n", true, 3});
      } else if (skip) {
        finish({});
      } else {
        (*inFlight_)(slot->number, text, std::move(finish));
      }
    }
  }

  // Prints every finished line whose predecessors are printed; refreshes the progress line.
  void printInOrder() {
    auto nextRefresh = Clock::now();
    for (;;) {
      std::vector<Outcome> ready;
      bool finished = false;
      bool wakeReader = false;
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
        // A full window wakes the reader once it is half empty, not for every line printed.
        wakeReader =
            readerWaiting_ && !ready.empty() &&
            ((window_.size() <= capacity_ / 2 && held_ <= kMaxHeldBytes / 2) || window_.empty());
      }
      if (wakeReader) space_.notify_one();
      bool wroteErr = false;
      for (const Outcome& o : ready) {
        ++done_;
        if (o.failed) {
          ++summary_.failed;
          summary_.status = WorseStatus(summary_.status, o.status);
        }
        if (out_.failed()) continue;  // the run is stopping; nothing more is shown
        if (options_.progress && options_.sharedTerminal && lineShown_ && !o.out.empty()) {
          std::fputs(redraw("").c_str(), err_);
          std::fflush(err_);
        }
        out_.Write(o.out);
        if (!o.err.empty()) {
          // On one terminal the two streams interleave in the order written.
          if (options_.sharedTerminal) out_.Flush();
          if (options_.progress && !wroteErr) std::fputs(redraw("").c_str(), err_);
          std::fwrite(o.err.data(), 1, o.err.size(), err_);
          wroteErr = true;
        }
      }
      if (!ready.empty() && !out_.failed()) out_.Flush();
      if (out_.failed() && !stopping()) stop();
      if (options_.progress && !finished && (wroteErr || Clock::now() >= nextRefresh)) {
        std::fputs(redraw(progress()).c_str(), err_);
        std::fflush(err_);
        nextRefresh = Clock::now() + std::chrono::milliseconds(250);
      } else if (wroteErr) {
        std::fflush(err_);
      }
      if (finished) return;
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    space_.notify_all();
  }

  // `text` over the progress line that is shown.
  std::string redraw(const std::string& text) {
    std::string out = "\r";
    if (options_.eraseLine) {
      out += "\033[K" + text;
    } else {
      out += text;
      if (text.size() < shownWidth_) out.append(shownWidth_ - text.size(), ' ');
      if (text.empty() && shownWidth_ > 0) out += "\r";
    }
    shownWidth_ = text.size();
    lineShown_ = !text.empty();
    return out;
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

  Source& reader_;
  const LineWork* work_;           // on worker threads, or
  const AsyncLineWork* inFlight_;  // in flight from one thread
  const BatchOptions& options_;
  Writer& out_;
  std::FILE* err_;
  const std::size_t capacity_;
  Clock::time_point started_;

  std::mutex mu_;
  std::condition_variable workReady_, resultReady_, space_;
  std::deque<Slot> window_;    // lines not yet printed, in input order
  std::deque<Slot*> pending_;  // lines not yet taken by a worker
  bool inputDone_ = false;
  bool stopping_ = false;         // output failed: no new piece is read or worked on
  bool readerWaiting_ = false;    // the reader waits for room in the window
  std::size_t shownWidth_ = 0;    // of the progress line on the terminal; printing thread only
  bool lineShown_ = false;        // the progress line is on the terminal; printing thread only
  std::size_t held_ = 0;          // bytes of the lines in the window
  BatchSummary summary_;          // lines: under mu_; failed: printing thread only
  long done_ = 0;                 // printing thread only
  std::size_t running_ = 0;       // pieces in flight: under mu_
  std::size_t runningBytes_ = 0;  // their text's bytes: under mu_
};

}  // namespace

BatchSummary RunBatch(Source& source, const LineWork& work, const BatchOptions& options,
                      Writer& out, std::FILE* err) {
  return Run(source, &work, nullptr, options, out, err)();
}

BatchSummary RunBatchInFlight(Source& source, const AsyncLineWork& work,
                              const BatchOptions& options, Writer& out, std::FILE* err) {
  return Run(source, nullptr, &work, options, out, err)();
}

int WorseStatus(int a, int b) {
  auto rank = [](int status) { return status == 4 ? 3 : status == 1 ? 2 : status == 3 ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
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
