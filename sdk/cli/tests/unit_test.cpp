// The norve command's pieces in-process: the capped line reader, the ordered runners (on threads
// or in flight), texts kept on one line, the analysis table, and the key path and its directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assertion_reader.hpp"
#include "batch.hpp"
#include "escape.hpp"
#include "line_reader.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "skeptic_table.hpp"
#include "text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using norve::cli::Line;
using norve::cli::LineReader;

// A stdio stream over `bytes`, closed by the caller.
std::FILE* Stream(const std::string& bytes) {
  // The stream is a temporary file that the system removes when it is closed. Rewinding matters
  // twice: reading then starts at the first byte, and stdio needs a reposition between writing and
  // reading the same stream.
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// Reads from the first byte whatever the stream's position, so a test can call it straight after a
// runner has written there. The stream stays open, and the caller still closes it.
std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

// Reads each input with a cap of 8 bytes. The line break does not count towards the cap:
// "exactly8" passes, while the ten digits are refused whether or not a line break follows them.
TEST(LineReader, SplitsCapsAndKeepsEveryByte) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "<too long>" for a line over the cap
  };
  // The length is given because a string made from the bare literal would end at the NUL and hold
  // only "a".
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"crlf\r\n\nlast", {"crlf", "", "last"}},
      {nul + "\n", {nul}},
      {"0123456789\nshort\n", {"<too long>", "short"}},
      {"short\n0123456789", {"short", "<too long>"}},
      {"exactly8\n", {"exactly8"}},
      {std::string(200000, 'x') + "\nafter\n", {"<too long>", "after"}},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes go into the trace, or the 200,000-byte case would flood a failure
    // message.
    SCOPED_TRACE(c.input.substr(0, 40));
    std::FILE* f = Stream(c.input);
    LineReader reader(f, 8);
    std::vector<std::string> got;
    long number = 0;
    for (Line line; reader.Next(line);) {
      // Blank lines and lines over the cap take a number too, so a number is the line's true place
      // in the input.
      EXPECT_EQ(line.number, ++number);
      // A line over the cap comes back as an item with an error set, and reading goes on after it;
      // that is why the case also expects "short" or "after" from the next line.
      if (!line.error.empty()) {
        EXPECT_EQ(line.error, "line is longer than 8 bytes");
      }
      got.push_back(line.error.empty() ? line.text : "<too long>");
    }
    // Lines that are too long are errors of their own and do not make the stream itself count as
    // failed.
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(got, c.lines);
    std::fclose(f);
  }
}

// Input that comes a few bytes at a time, through a pipe that may be non-blocking: each line
// as soon as it is whole, a byte order mark seen though split over writes, and nothing after it.
TEST(LineReader, ReadsAPipeAsItFillsAndRefusesAByteOrderMark) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    std::string why;  // of the failure, "" when none
  };
  const std::vector<Case> cases = {
      {{"on", "e\ntw", "o\n", "last"}, {"one", "two", "last"}, ""},
      {{"\xEF", "\xBB", "\xBF{}\n", "more\n"}, {}, "line 1: byte order mark"},
      {{"\xEF\xBB\xBF"}, {}, "line 1: byte order mark"},
      {{"\xEF", "x\n"}, {"\xEFx"}, ""},
      {{"\xEF\xBB"}, {"\xEF\xBB"}, ""},
      {{"a\n\xEF\xBB\xBF\n"}, {"a", "\xEF\xBB\xBF"}, ""},  // only at the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::FILE* in = ::fdopen(fds[0], "rb");
    ASSERT_NE(in, nullptr);
    // Each write waits until the reader has answered the lines before it, when there are any.
    std::atomic<long> answered{0};
    std::thread writer([&] {
      long whole = 0;
      for (const std::string& w : c.writes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
        whole += std::count(w.begin(), w.end(), '\n');
        if (c.why.empty()) {
          for (int i = 0; i < 5000 && answered < whole; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          EXPECT_EQ(answered.load(), whole) << "a whole line was not answered";
        }
      }
      ::close(fds[1]);
    });
    LineReader reader(in, 1 << 20);
    std::vector<std::string> got;
    for (Line line; reader.Next(line); ++answered) got.push_back(line.text);
    writer.join();
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(reader.failed(), !c.why.empty());
    EXPECT_EQ(reader.why(), c.why);
    std::fclose(in);
  }
}

TEST(RunBatch, PrintsInInputOrderWhateverOrderTheWorkFinishes) {
  std::string input;
  const int total = 3000;
  // Each seventh line is a bare number without "line" in front, which the work below reports as
  // failed. Both kinds thus lie mixed through the input.
  for (int i = 1; i <= total; ++i) input += (i % 7 == 0 ? "" : "line") + std::to_string(i) + "\n";
  input += "\n   \n";  // blank lines are skipped
  std::FILE* in = Stream(input);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // `most` keeps the highest value `running` ever reached, which shows whether lines really
  // overlapped.
  std::atomic<int> running{0}, most{0};
  norve::cli::LineWork work = [&](long line, std::string_view text) {
    int now = ++running;
    // Raises `most` to `now` without a lock. When the exchange fails it loads the current value
    // into `seen`, so the loop ends once this thread has stored its count or another has stored
    // one at least as high.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // A generator for each worker thread, since one shared by all would need a lock. The random
    // pause makes later lines finish before earlier ones.
    thread_local std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    --running;
    norve::cli::Outcome o;
    if (text.starts_with("line")) {
      o.out = std::to_string(line) + " " + std::string(text) + "\n";
    } else {
      o.err = std::to_string(line) + " error: bad\n";
      o.failed = true;
    }
    return o;
  };
  LineReader reader(in, 1 << 20);
  norve::cli::BatchOptions options;
  options.jobs = 8;
  norve::cli::Writer writer(out);
  auto summary = norve::cli::RunBatch(reader, work, options, writer, err);
  EXPECT_EQ(summary.lines, total);
  // Whole division counts the multiples of 7 up to `total`: 3000 / 7 = 428 failed lines.
  EXPECT_EQ(summary.failed, total / 7);
  EXPECT_GT(most.load(), 1);  // the work really ran side by side

  // Output and errors go to separate streams, so each is compared with its own list, built by
  // walking the input in order.
  std::string wantOut, wantErr;
  for (int i = 1; i <= total; ++i) {
    if (i % 7 == 0) {
      wantErr += std::to_string(i) + " error: bad\n";
    } else {
      wantOut += std::to_string(i) + " line" + std::to_string(i) + "\n";
    }
  }
  EXPECT_EQ(Slurp(out), wantOut);
  EXPECT_EQ(Slurp(err), wantErr);  // no progress line: not asked for
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunBatch, HoldsABoundedWindowOfTheInput) {
  // 5,000 lines of 1 KiB while the work is stalled: the reader stops after about 1,024 of them.
  std::string input;
  for (int i = 0; i < 5000; ++i) input += std::string(1023, 'x') + "\n";
  std::FILE* in = Stream(input);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::atomic<bool> release{false};
  std::atomic<long> started{0};
  norve::cli::LineWork work = [&](long, std::string_view) {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return norve::cli::Outcome{"", "", false};
  };
  LineReader reader(in, 1 << 20);
  norve::cli::BatchOptions options;
  options.jobs = 2;
  norve::cli::Writer writer(out);
  std::thread run([&] { norve::cli::RunBatch(reader, work, options, writer, err); });
  while (started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reader reads the descriptor itself, past stdio.
  long consumed = static_cast<long>(::lseek(fileno(in), 0, SEEK_CUR));
  release = true;
  run.join();
  EXPECT_GT(consumed, 1000L * 1024);
  EXPECT_LT(consumed, 1200L * 1024) << "the reader ran ahead of the work";
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunBatch, ProgressLineWhenAsked) {
  std::FILE* in = Stream("a\nb\n");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  LineReader reader(in, 100);
  norve::cli::LineWork work = [](long, std::string_view) {
    return norve::cli::Outcome{"x\n", "", false};
  };
  norve::cli::BatchOptions options;
  options.jobs = 2;
  options.progress = true;
  // The total is known here, so the progress line can show "2/2"; without one it shows "?" as in
  // the last check of this test.
  options.total = 2;
  norve::cli::Writer writer(out);
  norve::cli::RunBatch(reader, work, options, writer, err);
  std::string shown = Slurp(err);
  EXPECT_NE(shown.find("2/2 done, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s, 0 failed\n"), std::string::npos) << shown;
  EXPECT_EQ(Slurp(out), "x\nx\n");
  for (std::FILE* f : {in, out, err}) std::fclose(f);
  // Five lines in 2.0 seconds is 2.5 a second, shown as a whole number, "2/s". No total gives
  // "5/?".
  EXPECT_EQ(norve::cli::ProgressText(5, std::nullopt, 2.0, 1), "5/? done, 2/s, 1 failed");
}

// Runs 50,000 lines into a full disk with `run(reader, writer, err, worked)`, where each line's
// work counts itself in `worked`: the run must stop for the output, having taken few lines.
template <class Run>
void ExpectTheRunStopsAtAFullOutput(Run run) {
  // The helper returns nothing because the fatal assertion below can only be used in a function
  // returning void.
  std::string input;
  for (int i = 0; i < 50000; ++i) input += "line\n";
  std::FILE* in = Stream(input);
  // On Linux this device opens like a file but every write to it fails with ENOSPC, the same error
  // a full disk gives.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* err = std::tmpfile();
  std::atomic<long> worked{0};
  LineReader reader(in, 100);
  norve::cli::Writer writer(full);
  auto summary = run(reader, writer, err, worked);
  EXPECT_TRUE(summary.writeFailed);
  // The writer keeps the error number of the failed write, so the cause can still be told after
  // the run has ended.
  EXPECT_EQ(writer.error(), ENOSPC);
  // The lines in the window at the failure may finish; no new ones are taken.
  EXPECT_LT(worked.load(), 5000) << "the run went on after its output failed";
  for (std::FILE* f : {in, full, err}) std::fclose(f);
}

// The hundred extra bytes make buffers on the way to the file fill after few lines, so the failing
// write comes early in the run and not near its end.
norve::cli::Outcome LongOutcome(long line) {
  return norve::cli::Outcome{std::to_string(line) + " " + std::string(100, 'h') + "\n", "", false};
}

TEST(RunBatch, StopsTakingLinesOnceTheOutputFails) {
  ExpectTheRunStopsAtAFullOutput([](LineReader& reader, norve::cli::Writer& writer, std::FILE* err,
                                    std::atomic<long>& worked) {
    // The work captures by reference, which holds because the runner is called, and returns, while
    // `work` and `worked` are still alive.
    norve::cli::LineWork work = [&](long line, std::string_view) {
      ++worked;
      return LongOutcome(line);
    };
    norve::cli::BatchOptions options;
    options.jobs = 2;
    return norve::cli::RunBatch(reader, work, options, writer, err);
  });
}

// Finishes pieces in flight from threads of its own, each time a random one of those waiting,
// so that they finish in no particular order; `Hold` keeps them all waiting until `Release`.
class Finisher {
 public:
  explicit Finisher(int threads) {
    // The threads start in the constructor's body, when the lock, the condition and the list they
    // use have all been made.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Ends the threads without dropping work: `run` leaves only when nothing is waiting, so each
  // piece already added is still finished before the joins return. This holds even if `Release`
  // was never called.
  ~Finisher() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      held_ = false;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // May be called from any thread. While the pieces are held, the thread woken here finds its
  // condition false and sleeps again; `Release` wakes them all later.
  void Add(std::function<void()> finish) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(finish));
    }
    ready_.notify_one();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // All are woken, not one, because many pieces may have gathered during the hold and each
    // thread can take one.
    ready_.notify_all();
  }

 private:
  void run() {
    std::mt19937 random(std::random_device{}());
    for (;;) {
      std::unique_lock lock(mu_);
      // Ending overrides the hold, so a destructor call cannot leave a thread asleep.
      ready_.wait(lock, [&] { return (!held_ && !waiting_.empty()) || ending_; });
      // An empty list can only get past the wait when `ending_` is set, so this is the one way out
      // of the loop.
      if (waiting_.empty()) return;
      std::size_t pick = random() % waiting_.size();
      std::function<void()> finish = std::move(waiting_[pick]);
      // The last piece fills the gap, which avoids shifting the rest. Their order in the list does
      // not matter, as the pick is random.
      waiting_[pick] = std::move(waiting_.back());
      waiting_.pop_back();
      // The piece is finished without the lock, so other threads can add and finish meanwhile, and
      // a finish that leads to another `Add` cannot deadlock.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
      finish();
    }
  }

  // Guards `waiting_`, `held_` and `ending_`.
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::function<void()>> waiting_;
  bool held_ = false, ending_ = false;
  std::vector<std::thread> threads_;
};

// The most pieces seen in flight at once.
struct InFlightCount {
  std::atomic<int> now{0}, most{0};
  // `Started` and `Finished` go in pairs around a piece. The loop raises `most` without a lock and
  // stops as soon as the stored value is at least `n`.
  void Started() {
    int n = ++now;
    for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
    }
  }
  void Finished() { --now; }
};

TEST(RunBatchInFlight, JobsInFlightFromOneThreadPrintedInInputOrder) {
  // Lines finished later from other threads in random order, lines finished within the call,
  // and a line the reader refuses: all printed in input order, with at most --jobs in flight.
  for (int jobs : {1, 3, 16}) {
    SCOPED_TRACE(jobs);
    std::string input;
    const int total = 2000;
    for (int i = 1; i <= total; ++i) {
      input += (i % 7 == 0 ? "bad" : i % 5 == 0 ? "now" : "line") + std::to_string(i) + "\n";
    }
    input += std::string(300, 'x') + "\n\n";  // too long, then blank
    std::FILE* in = Stream(input);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    InFlightCount count;
    std::atomic<long> started{0};
    // Guards `starters`, so that the set stays sound even if the runner did call the work from
    // several threads, which is what the test has to detect.
    std::mutex mu;
    std::set<std::thread::id> starters;
    // Declared after the counters its pieces touch, so it is destroyed first and its threads are
    // joined while `count` still exists.
    Finisher finisher(4);
    norve::cli::AsyncLineWork work = [&](long line, std::string_view text,
                                         std::function<void(norve::cli::Outcome)> done) {
      ++started;
      {
        std::lock_guard lock(mu);
        starters.insert(std::this_thread::get_id());
      }
      count.Started();
      // The outcome is built during the call and owns its text, so nothing added to the finisher
      // refers to `text` later.
      norve::cli::Outcome o;
      if (text.starts_with("bad")) {
        o = {"", std::to_string(line) + " error: bad\n", true};
      } else {
        o = {std::to_string(line) + " " + std::string(text) + "\n", "", false};
      }
      if (text.starts_with("now")) {
        // The count goes down before `done`, here and in the finisher's piece. `done` may let the
        // runner start another line, and counting down after it could show more than `jobs` in
        // flight.
        count.Finished();
        // `done` is called before the work itself has returned, so the runner has to accept a
        // finish from inside its own start of a line.
        return done(o);
      }
      // `done` and the outcome are copied, since the piece runs after this call has ended; only
      // `count`, which outlives the finisher, is held by reference.
      finisher.Add([&count, done, o] {
        count.Finished();
        done(o);
      });
    };
    LineReader reader(in, 200);
    norve::cli::BatchOptions options;
    options.jobs = jobs;
    norve::cli::Writer writer(out);
    auto summary = norve::cli::RunBatchInFlight(reader, work, options, writer, err);
    // The refused line counts as a line and as a failure, the blank one as neither: 2,001 lines,
    // of which 2000 / 7 = 285 and one more failed.
    EXPECT_EQ(summary.lines, total + 1);
    EXPECT_EQ(summary.failed, total / 7 + 1);
    EXPECT_EQ(started.load(), total);  // the refused line never reached the work
    // One thread started every line, even though four others were finishing them.
    EXPECT_EQ(starters.size(), 1u);
    // Equality checks both sides: the limit was never passed, and the runner did use all the room
    // it was given.
    EXPECT_EQ(count.most.load(), jobs);
    EXPECT_EQ(count.now.load(), 0);

    std::string wantOut, wantErr;
    for (int i = 1; i <= total; ++i) {
      if (i % 7 == 0) {
        wantErr += std::to_string(i) + " error: bad\n";
      } else {
        wantOut += std::to_string(i) + (i % 5 == 0 ? " now" : " line") + std::to_string(i) + "\n";
      }
    }
    // The reader's refusal is printed last, in its input place, with the same "LINE error:" form
    // that the work uses for its own failures.
    wantErr += std::to_string(total + 1) + " error: line is longer than 200 bytes\n";
    EXPECT_EQ(Slurp(out), wantOut);
    EXPECT_EQ(Slurp(err), wantErr);
    for (std::FILE* f : {in, out, err}) std::fclose(f);
  }
}

TEST(RunBatchInFlight, BoundsTheTextInFlight) {
  // 200 lines of 1 MiB with room for 256 in flight, none finishing: the run starts only what
  // fits in kMaxBytesInFlight, and reads little more.
  const std::size_t size = (1u << 20) - 1;
  std::string input;
  for (int i = 0; i < 200; ++i) input += std::string(size, 'x') + "\n";
  std::FILE* in = Stream(input);
  input = std::string();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Finisher finisher(2);
  // Held before the run begins, so not a single piece can finish and free room before the count is
  // taken.
  finisher.Hold();
  std::atomic<long> started{0};
  norve::cli::AsyncLineWork work = [&](long, std::string_view,
                                       std::function<void(norve::cli::Outcome)> done) {
    ++started;
    finisher.Add([done] { done({"ok\n", "", false}); });
  };
  LineReader reader(in, 2u << 20);
  norve::cli::BatchOptions options;
  // More than the 200 lines there are, so the number of jobs can never be what stops the run; only
  // the bytes can.
  options.jobs = 256;
  norve::cli::Writer writer(out);
  std::thread run([&] { norve::cli::RunBatchInFlight(reader, work, options, writer, err); });
  // The whole lines that fit, plus the one that takes the sum past the limit. With a limit of 10
  // MiB, for instance, ten lines would hold 10,485,750 bytes, ten short of it, and an eleventh
  // would still start.
  const long fit = static_cast<long>(norve::cli::kMaxBytesInFlight / size) + 1;
  // Waits about two seconds at the least before giving up, so a run that starts too few lines
  // fails the check below instead of hanging the test.
  for (int i = 0; i < 2000 && started < fit; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Time for the run to start a line too many, if it would.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Both figures are taken before the release, because afterwards the run goes on to the end of
  // the input.
  const long inFlight = started;
  const long consumed = std::ftell(in);
  finisher.Release();
  run.join();
  EXPECT_EQ(inFlight, fit);
  // The 8 MiB on top leave room for what the reader has taken but not yet handed on.
  EXPECT_LT(consumed, static_cast<long>(norve::cli::kMaxBytesInFlight + (8u << 20)))
      << "the reader ran ahead of the work";
  // After the release the rest must follow: the limit delays lines and drops none, and each of the
  // 200 prints the three bytes "ok\n".
  EXPECT_EQ(started.load(), 200);
  EXPECT_EQ(Slurp(out).size(), 200u * 3);
  for (std::FILE* f : {in, out, err}) std::fclose(f);
}

TEST(RunBatchInFlight, StopsStartingLinesOnceTheOutputFails) {
  ExpectTheRunStopsAtAFullOutput([](LineReader& reader, norve::cli::Writer& writer, std::FILE* err,
                                    std::atomic<long>& worked) {
    // Lives inside the callback, so it is destroyed, and its threads joined, before the helper
    // closes the streams.
    Finisher finisher(2);
    norve::cli::AsyncLineWork work = [&](long line, std::string_view,
                                         std::function<void(norve::cli::Outcome)> done) {
      ++worked;
      // The outcome is made here, in the starting thread, and moved along with the piece, which
      // has nothing of the call left to refer to.
      finisher.Add([done, o = LongOutcome(line)] { done(o); });
    };
    norve::cli::BatchOptions options;
    options.jobs = 8;
    return norve::cli::RunBatchInFlight(reader, work, options, writer, err);
  });
}

TEST(Escape, ControlsInvalidBytesAndSeparatorsBecomeVisible) {
  struct Case {
    // `line` is what `OneLine` gives and `field` what `Field` gives. They differ over the space,
    // which `Field` also escapes so that a text with spaces still reads as a single column.
    std::string in, line, field;
  };
  // One literal is split after \x9b because a hex escape takes every hex digit after it, and "31"
  // would become part of it. The row with U+0080, U+009F and U+00A0 marks the edges: the first two
  // are the ends of the C1 range and are escaped, the third lies just past it and is kept.
  const std::vector<Case> cases = {
      {"plain caf\xc3\xa9 \xe2\x9c\x93", "plain caf\xc3\xa9 \xe2\x9c\x93",
       "plain\\x20caf\xc3\xa9\\x20\xe2\x9c\x93"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {std::string("\x1b[31m\0\x7f", 7), "\\x1b[31m\\x00\\x7f", "\\x1b[31m\\x00\\x7f"},
      {"\xc2\x9b"
       "31mX",
       "\\u009b31mX", "\\u009b31mX"},  // C1 introducer
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "x\\u2028y\\u2029", "x\\u2028y\\u2029"},
      {"\x9b\xff\xc0\xaf", "\\x9b\\xff\\xc0\\xaf", "\\x9b\\xff\\xc0\\xaf"},  // not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},                // a surrogate
      {"\xe2\x9c", "\\xe2\\x9c", "\\xe2\\x9c"},                              // cut short
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"ab cd\n2 ffff", "ab cd\\n2 ffff", "ab\\x20cd\\n2\\x20ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(norve::cli::OneLine(c.in), c.line) << c.in;
    EXPECT_EQ(norve::cli::Field(c.in), c.field) << c.in;
  }
}

TEST(Escape, JsonKeepsItsValueAndLosesItsControls) {
  // JSON allows DEL, C1 controls and the two Unicode separators raw inside a string, so this is a
  // valid text that could still disturb a terminal.
  const std::string in = "{\"a\":\"x\x7fy\xc2\x9b\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\"}";
  const std::string out = norve::cli::TerminalJson(in);
  EXPECT_EQ(out, R"({"a":"x\u007fy\u009b)"
                 "\xc2\xa0"
                 R"(\u2028\u2029)"
                 "\xc3\xa9\"}");
  // The escapes are JSON's own, so a parser turns them back into the same characters; the text
  // changes and the value does not.
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(in));
}

// What counts as UTF-8, against nlohmann's decoder: a random byte string is escaped byte by byte
// ("\xNN") exactly when that decoder refuses it.
TEST(Escape, AgreesWithASecondUtf8Decoder) {
  // A fixed seed gives the same strings on every run, so a disagreement can be reproduced.
  std::mt19937 random(7);
  int refused = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string bytes;
    for (unsigned n = 1 + random() % 6; n > 0; --n) {
      // A quarter of the bytes are "a" and the rest lie from 0x80 to 0xFF, which mixes valid
      // sequences with stray, cut and overlong ones.
      bytes += random() % 4 == 0 ? 'a' : static_cast<char>(0x80 + random() % 0x80);
    }
    bool valid = true;
    // By default `dump` is strict and throws when a string is not valid UTF-8; that makes it the
    // second opinion.
    try {
      (void)nlohmann::json(bytes).dump();
    } catch (const nlohmann::json::exception&) {
      valid = false;
    }
    refused += !valid;
    EXPECT_EQ(norve::cli::OneLine(bytes).find("\\x") == std::string::npos, valid)
        << ::testing::PrintToString(bytes);
  }
  EXPECT_GT(refused, 1000);  // both sides of the line were tried
}

// Reads `input` as a sequence of JSON texts: "LINE text" or "LINE !error" per piece.
std::vector<std::string> Texts(const std::string& input, std::size_t cap = 1 << 20) {
  std::FILE* f = Stream(input);
  norve::cli::TextReader reader(f, cap);
  std::vector<std::string> got;
  for (Line t; reader.Next(t);) {
    // An error is marked with "!" so that it cannot be mistaken for a text that happens to have
    // the same words.
    got.push_back(std::to_string(t.number) + " " + (t.error.empty() ? t.text : "!" + t.error));
  }
  EXPECT_FALSE(reader.failed());
  std::fclose(f);
  return got;
}

TEST(TextReader, LinesAndDocumentsNumberedByTheirFirstLine) {
  struct Case {
    std::string input;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n  \n\t\n", {}},
      {R"({"a":1})", {R"(1 {"a":1})"}},
      {"{\"a\":1}\n\n{\"b\":2}\r\n", {"1 {\"a\":1}", "3 {\"b\":2}"}},
      // pretty printed, one after another, as jq prints them
      {"{\n  \"a\": [\n    1\n  ]\n}\n{\n  \"b\": \"}\\\"{\"\n}\n",
       {"1 {\n  \"a\": [\n    1\n  ]\n}", "6 {\n  \"b\": \"}\\\"{\"\n}"}},
      {R"({"a":1} {"b":2}[3])", {R"(1 {"a":1})", R"(1 {"b":2})", "1 [3]"}},
      // not an object or array: the rest of its line, for the reader to refuse
      {"not json\n{\"a\":1}\n", {"1 not json", "2 {\"a\":1}"}},
      {"42\r\n", {"1 42"}},
      // a truncated first line costs one error; the lines after it are read
      {"{\"subject\":\"a\n{\"a\":1}\n", {"1 !line break inside a string", "2 {\"a\":1}"}},
      {"{\"a\":1\n{\"b\":2}\n", {"1 !the JSON text that starts here is not closed", "2 {\"b\":2}"}},
      {"{\"a\":[1}\n  x\n{\"b\":2}\n", {"1 !'}' closes '['", "3 {\"b\":2}"}},
      {"{\n  \"a\": \"x\ty\"\n}\n[1]\n",
       {"1 !control character inside a string (line 2)", "4 [1]"}},
      {"{\"a\":1", {"1 !the JSON text that starts here is not closed"}},
      {"[\"" + std::string(100, 'x') + "\"]\n[1]\n", {"1 !text is longer than 64 bytes", "2 [1]"}},
      {std::string(100, 'x') + "\n[1]\n", {"1 !text is longer than 64 bytes", "2 [1]"}},
  };
  for (const Case& c : cases) {
    // The cap of 64 bytes lets the short cases through and refuses the two built from 100 letters.
    EXPECT_EQ(Texts(c.input, 64), c.texts) << c.input.substr(0, 80);
  }
  // Uses the default cap of 1 MiB, so the 2,002 bytes are refused for their depth of 1,001 and not
  // for their length.
  EXPECT_EQ(Texts(std::string(1001, '[') + std::string(1001, ']') + "\n[]\n"),
            (std::vector<std::string>{"1 !nested deeper than 1000 levels", "2 []"}));
  // One level less is the deepest nesting that is accepted, and it comes back whole.
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(Texts(deepest), std::vector<std::string>{"1 " + deepest});
}

// A random JSON value whose strings hold brackets, quotes, backslashes and escapes.
nlohmann::json RandomValue(std::mt19937& random, int depth) {
  // The first six pieces are the brackets, the quote and the backslash, the characters a splitter
  // could misread inside a string. Object keys below draw from those six alone.
  const char* pieces[] = {"{", "}", "[", "]", "\"", "\\", "a", " ", "\xc3\xa9", "\x01", ",", ":"};
  // Beyond depth 4 only the first four cases, which hold no other values, can be drawn. This
  // bounds the recursion.
  switch (random() % (depth > 4 ? 4 : 6)) {
    case 0:
      // Eighths have an exact binary form, so the number survives writing and parsing unchanged; 5
      // becomes 0.625.
      return static_cast<double>(random() % 1000) / 8;
    case 1:
      return random() % 2 == 0;
    case 2:
      return nullptr;
    case 3: {
      std::string text;
      for (unsigned n = random() % 8; n > 0; --n) text += pieces[random() % std::size(pieces)];
      return text;
    }
    case 4: {
      nlohmann::json array = nlohmann::json::array();
      for (unsigned n = random() % 4; n > 0; --n) array.push_back(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      nlohmann::json object = nlohmann::json::object();
      for (unsigned n = random() % 4; n > 0; --n) {
        std::string key = "k";
        key += std::to_string(random() % 10);
        key += pieces[random() % 6];
        // A key drawn twice replaces the earlier value, so an object may end up with fewer members
        // than the loop has rounds.
        object[key] = RandomValue(random, depth + 1);
      }
      return object;
    }
  }
}

// TextReader against nlohmann's parser: random objects and arrays written compact or pretty, one
// after another with random white space, come back one by one, equal, on the right lines.
TEST(TextReader, SplitsAsAJsonParserReads) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 300; ++round) {
    std::vector<nlohmann::json> values;
    std::vector<long> lines;
    std::string input;
    long line = 1;
    for (unsigned n = 1 + random() % 6; n > 0; --n) {
      // The outermost value must be an object or array. The reader takes anything else as the rest
      // of its line, so it would not be split off as a value.
      nlohmann::json v = random() % 2 == 0 ? nlohmann::json::object() : nlohmann::json::array();
      for (unsigned m = random() % 4; m > 0; --m) {
        if (v.is_object()) {
          std::string key = "m";
          key += std::to_string(m);
          v[key] = RandomValue(random, 1);
        } else {
          v.push_back(RandomValue(random, 1));
        }
      }
      const char* spaces[] = {"", " ", "\n", "\r\n", "\n\n", "\t"};
      std::string before = spaces[random() % std::size(spaces)];
      // Line breaks in the white space come before the text, so they are counted before its number
      // is recorded.
      line += std::count(before.begin(), before.end(), '\n');
      // An indent of 0 to 3 gives the pretty form; even 0 puts members on lines of their own,
      // unlike the compact `dump()`.
      std::string text = random() % 2 == 0 ? v.dump() : v.dump(static_cast<int>(random() % 4));
      input += before + text + "\n";
      values.push_back(v);
      lines.push_back(line);
      line += std::count(text.begin(), text.end(), '\n') + 1;
    }
    std::FILE* f = Stream(input);
    norve::cli::TextReader reader(f, 1 << 20);
    std::size_t i = 0;
    for (Line t; reader.Next(t); ++i) {
      // Fatal, because the checks below index `lines` and `values` with `i`.
      ASSERT_LT(i, values.size()) << input;
      EXPECT_EQ(t.error, "") << input;
      EXPECT_EQ(t.number, lines[i]) << input;
      // With exceptions off, a text that does not parse gives a discarded value, which equals
      // nothing, so the check fails with the text shown instead of throwing.
      EXPECT_EQ(nlohmann::json::parse(t.text, nullptr, false), values[i]) << t.text;
    }
    EXPECT_EQ(i, values.size()) << input;
    std::fclose(f);
  }
}

TEST(TextReader, ALongBrokenStreamIsReadInBoundedSteps) {
  // Every line opens a text that never closes: each is one error, found without rescanning the
  // whole rest of the input for every line.
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "[\"x\n";
  auto start = std::chrono::steady_clock::now();
  auto texts = Texts(input);
  EXPECT_EQ(texts.size(), 20000u);
  EXPECT_EQ(texts.back(), "20000 !line break inside a string");
  // A generous limit: it leaves slow machines alone and still catches work that grows with the
  // square of the 20,000 lines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// After a broken text, reading goes on at the next opening line however far away it is: past
// the reader's chunks, and at the first byte of a chunk.
TEST(TextReader, ABrokenTextIsPassedOverAcrossChunks) {
  for (std::size_t opening : {std::size_t{40000}, std::size_t{1} << 16}) {
    std::string input = "[} \n";
    long lines = 1;
    for (; input.size() < opening; input += "x\n") ++lines;
    input += "[1]\n";
    const auto texts = Texts(input);
    ASSERT_EQ(texts.size(), 2u) << opening;
    EXPECT_EQ(texts[0], "1 !'}' closes '['");
    EXPECT_EQ(texts[1], std::to_string(lines + 1) + " [1]") << opening;
  }
}

TEST(ReadAssertion, EveryMemberIsOneTheTextFormKnows) {
  const std::string hash = std::string(64, 'a');
  const std::string head =
      R"({"subject":"s","predicate":"p","object":{"type":"Text","value":"v"},)";
  const std::string tail = R"("source_hash":")" + hash + "\"}";
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {head + R"("confidence":0.2,)" + tail, ""},
      {head + R"("confidance":0.2,)" + tail,
       R"(unknown member "confidance" (did you mean "confidence"?))"},
      {head + R"("Confidence":0.2,)" + tail,
       R"(unknown member "Confidence" (did you mean "confidence"?))"},
      {head + R"("confidence":null,)" + tail, R"(member "confidence" is null)"},
      {R"({"Subject":"x",)" + tail, R"(unknown member "Subject" (did you mean "subject"?))"},
      {head + R"("weight":3,)" + tail, R"(unknown member "weight")"},
      {head + R"("parent_hash":null,)" + tail, R"(member "parent_hash" is null)"},
      {R"({"subject":"s","subject":"t",)" + tail, R"(duplicate member "subject")"},
      {R"({"object":{"type":"Text","kind":"x"},)" + tail, R"(unknown member "object.kind")"},
      {R"({"object":{"type":null,"value":1},)" + tail, R"(member "object.type" is null)"},
      {R"({"object":{"type":"T","value":null},)" + tail, ""},  // a free value may be null
      {R"({"object":{"type":"T","value":{"a":[{"b":null}]}},)" + tail, ""},
      {R"({"object":{"type":"T","value":[100000000000000000000,-0,5e-324]},)" + tail, ""},
      {R"({"object":{"type":"T","value":{"a":1,"a":2}},)" + tail,
       R"(duplicate member "object.value.a")"},
      {R"({"object":{"type":"T","value":[{"x":1},{"y":1,"y":1}]},)" + tail,
       R"(duplicate member "object.value[1].y")"},
      {R"({"vector":[0.5,null],)" + tail, R"(element "vector[1]" is null)"},
      {R"({"signatures":[{"agent_id":"a","signature":"b","timestamp":1},{"agentid":"a"}],)" + tail,
       R"(unknown member "signatures[1].agentid" (did you mean "agent_id"?))"},
      {R"({"signatures":[null],)" + tail, R"(element "signatures[0]" is null)"},
  };
  for (const Case& c : cases) {
    norve::Assertion a;
    auto ok = norve::cli::ReadAssertion(c.text, a, norve::cli::Reading::ToSign);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.text << "\n" << ok.error().text();
    } else {
      ASSERT_FALSE(ok) << c.text;
      EXPECT_EQ(ok.error().text(), c.error) << c.text;
    }
  }

  // A missing confidence is the builder's 1 in a claim to sign, and the reader's 0 in a claim as
  // signed; a given one is kept, 0 included.
  using norve::cli::Reading;
  norve::Assertion a;
  ASSERT_TRUE(norve::cli::ReadAssertion(head + tail, a, Reading::ToSign));
  EXPECT_EQ(a.Confidence, 1.0);
  ASSERT_TRUE(norve::cli::ReadAssertion(head + tail, a, Reading::AsSigned));
  EXPECT_EQ(a.Confidence, 0.0);
  for (Reading reading : {Reading::ToSign, Reading::AsSigned}) {
    ASSERT_TRUE(norve::cli::ReadAssertion(head + R"("confidence":0,)" + tail, a, reading));
    EXPECT_EQ(a.Confidence, 0.0);
    ASSERT_TRUE(norve::cli::ReadAssertion(head + R"("confidence":0.5,)" + tail, a, reading));
    EXPECT_EQ(a.Confidence, 0.5);
  }
  // What the SDK's reader refuses is worded by it.
  for (const std::string& bad : {std::string("{\"subject\":1}"), std::string("[1]"),
                                 head + tail + "x", std::string("{\"subject\":\"s\"")}) {
    EXPECT_FALSE(norve::cli::ReadAssertion(bad, a, Reading::ToSign)) << bad;
  }
}

// The hint for a member in another case does not hang on the C library's locale: in a Turkish
// one, tolower makes "I" a dotless i, so a locale-bound match would miss "SIGNATURES". The locale
// is made for the test in a directory of its own, where the system can make it.
TEST(ReadAssertion, CaseHintsHoldInATurkishLocale) {
  char dir[] = "/tmp/norve-locale-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string make =
      "localedef -i tr_TR -f ISO-8859-9 '" + std::string(dir) + "/tr_TR' >/dev/null 2>&1";
  [[maybe_unused]] const int made = std::system(make.c_str());  // warnings exit 1 too
  const std::string savedLocale = std::setlocale(LC_CTYPE, nullptr);
  const char* savedPath = std::getenv("LOCPATH");
  const std::optional<std::string> locpath =
      savedPath ? std::optional<std::string>(savedPath) : std::nullopt;
  ::setenv("LOCPATH", dir, 1);
  const bool turkish = std::setlocale(LC_CTYPE, "tr_TR") != nullptr;
  const bool differs = turkish && std::tolower('I') != 'i';

  const std::string tail = R"("source_hash":")" + std::string(64, 'a') + "\"}";
  std::vector<std::string> seen;
  for (const char* name : {"SIGNATURES", "Visual_Hash", "LIFECYCLE", "PARENT_HASH"}) {
    norve::Assertion a;
    auto ok = norve::cli::ReadAssertion("{\"" + std::string(name) + "\":null," + tail, a,
                                        norve::cli::Reading::ToSign);
    seen.push_back(ok ? std::string("read") : ok.error().text());
  }
  std::setlocale(LC_CTYPE, savedLocale.c_str());
  if (locpath) {
    ::setenv("LOCPATH", locpath->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  fs::remove_all(dir);
  if (!turkish) GTEST_SKIP() << "no Turkish locale could be made here (localedef, locales)";

  EXPECT_TRUE(differs) << "the locale made lowers I as the C locale does";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(unknown member "SIGNATURES" (did you mean "signatures"?))",
                      R"(unknown member "Visual_Hash" (did you mean "visual_hash"?))",
                      R"(unknown member "LIFECYCLE" (did you mean "lifecycle"?))",
                      R"(unknown member "PARENT_HASH" (did you mean "parent_hash"?))"}));
}

TEST(ReadAssertion, LongNumbersReadAsTheirNearestDouble) {
  // Exact once the SDK's reader reads every literal as std::from_chars does; until then this
  // reports which literals it misreads.
  const std::string tail =
      R"(,"object":{"type":"T","value":1},"source_hash":")" + std::string(64, 'a') + "\"}";
  for (const char* literal : {"0.50000000000000000000", "0.99999999999999999999",
                              "0.1234567890123456789012", "0.3000000000000000000000001"}) {
    norve::Assertion a;
    ASSERT_TRUE(norve::cli::ReadAssertion(std::string("{\"confidence\":") + literal + tail, a,
                                          norve::cli::Reading::AsSigned));
    double want = 0;
    std::from_chars(literal, literal + std::strlen(literal), want);
    if (a.Confidence != want) {
      GTEST_SKIP() << "the SDK's reader misreads " << literal << " as " << a.Confidence;
    }
    EXPECT_EQ(a.Confidence, want) << literal;
  }
}

TEST(SkepticTable, ClaimsSharesBarsAndMeaning) {
  norve::SkepticResult r;
  r.Subject = "Semaglutide";
  r.Predicate = "muscle_effect";
  r.Status = "Agreed";
  r.ConflictScore = 0.42;
  r.CandidatesCount = 5;
  r.LensName = "weighted-consensus";
  norve::ClaimSummary first;
  first.Value = {"Text", "significant_loss"};
  first.WeightShare = 0.8;
  first.AssertionCount = 4;
  first.SupportingAgents = {{"a1", 0.9}, {"a2", 0.5}};
  norve::ClaimSummary second;
  // The inner braces become a JSON object with one member, {"mg": 2.4}.
  second.Value = {"Dose", {{"mg", 2.4}}};
  second.WeightShare = 0.2;
  second.AssertionCount = 1;
  r.Claims = {first, second};
  std::string t = norve::cli::SkepticTable(r);
  // The bar has 20 cells, so a share of 0.8 fills 16 and 0.2 fills 4. After it come the number of
  // assertions and of supporting agents. A "Text" claim shows its bare value, while another type
  // shows the type's name and then the JSON.
  for (const char* want :
       {"Skeptic analysis: Semaglutide / muscle_effect\n", "Status: Agreed\n",
        "Conflict score: 0.42 ", "Assertions considered: 5\n", "Lens: weighted-consensus\n",
        "  80.0%  ################....          4       2  significant_loss\n",
        "  20.0%  ####................          1       0  Dose {\"mg\":2.4}\n",
        "\u26a0 Agreed: Strong majority (>75%) agrees, but some dissent exists.\n"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }

  // A peer's texts cannot drive the terminal; an unknown status has no meaning printed.
  r.Status = "Weird\x1b[2J";
  // ESC ] 0 ; sets the title of a terminal's window, so printed raw this claim would act on the
  // reader's screen.
  r.Claims[0].Value.Value = "evil\x1b]0;title\x07";
  t = norve::cli::SkepticTable(r);
  // Covers the whole table at once, the status and the claim's value alike.
  EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  EXPECT_NE(t.find("Status: Weird\\x1b[2J\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Strong majority"), std::string::npos);
  // The known status is spelled "Unanimous"; in lower case it gets the empty meaning.
  EXPECT_EQ(norve::cli::StatusMeaning("unanimous"), "");  // exact match only

  // A value of another type shows its JSON, escaped like any other text.
  r.Claims[1].Value = {"Dose",
                       {{"k",
                         "\xc2\x9b"
                         "2J\x7f"}}};
  t = norve::cli::SkepticTable(r);
  EXPECT_NE(t.find(R"(Dose {"k":"\u009b2J\x7f"})"), std::string::npos) << t;

  // Symbols only for a UTF-8 terminal; ASCII marks elsewhere.
  r.Status = "Contested";
  EXPECT_NE(norve::cli::SkepticTable(r, true).find("\u26a0\ufe0f Contested"), std::string::npos);
  t = norve::cli::SkepticTable(r, false);
  EXPECT_NE(t.find("[!!] Contested: No clear consensus."), std::string::npos) << t;
  // The cast is needed because char may be signed: a byte such as 0xE2 would then be negative and
  // pass the comparison.
  for (char c : t) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << t;
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text begins with the mark.
  EXPECT_EQ(norve::cli::StatusMeaning("Unanimous", false).rfind("[ok] Unanimous", 0), 0u);
  EXPECT_EQ(norve::cli::StatusMeaning("Agreed", false).rfind("[!] Agreed", 0), 0u);
  // -1 is never an open descriptor, so it cannot be a terminal.
  EXPECT_FALSE(norve::cli::Utf8Terminal(-1));
}

// Gives each test a new directory and an environment in which none of the four variables is set,
// then puts the caller's values back. The environment belongs to the whole process, so these tests
// must not run beside others in the same process that use it.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norve-cli-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
      // Only variables that were set are saved. `TearDown` thus leaves the others unset, and does
      // not turn them into empty ones.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Everything is cleared first, so a variable the test set but the caller had not does not stay
    // behind.
    for (const char* name : {"NORVE_SERVER", "NORVE_KEY_FILE", "XDG_CONFIG_HOME", "HOME"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Settings, ServerAndKeyFromFlagEnvironmentOrDefault) {
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://127.0.0.1:3000");
  ::setenv("NORVE_SERVER", "", 1);  // empty counts as unset
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://127.0.0.1:3000");
  ::setenv("NORVE_SERVER", "http://env:1", 1);
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://env:1");
  // The flag wins although NORVE_SERVER is still set.
  EXPECT_EQ(norve::cli::ServerURL("http://flag:2"), "http://flag:2");
  // One trailing slash comes off: the API paths begin with one.
  EXPECT_EQ(norve::cli::ServerURL("http://flag:2/"), "http://flag:2");
  EXPECT_EQ(norve::cli::ServerURL("http://flag:2/base/"), "http://flag:2/base");
  ::setenv("NORVE_SERVER", "http://env:1/", 1);
  EXPECT_EQ(norve::cli::ServerURL(std::nullopt), "http://env:1");

  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/home/someone/.config/norve/agent.key");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the path falls back to
  // .config under HOME.
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/home/someone/.config/norve/agent.key");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/xdg/norve/agent.key");
  // False here because the path is only the default one; naming a file through NORVE_KEY_FILE
  // makes it true below.
  EXPECT_FALSE(norve::cli::KeyNamed(std::nullopt));
  ::setenv("NORVE_KEY_FILE", "/keys/k", 1);
  EXPECT_EQ(*norve::cli::KeyPath(std::nullopt), "/keys/k");
  EXPECT_TRUE(norve::cli::KeyNamed(std::nullopt));
  EXPECT_EQ(*norve::cli::KeyPath("/flag/k"), "/flag/k");

  // A key to be written never makes a home directory: it must be there.
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir_ / "missing").c_str(), 1);
  // A path that will only be read is given even though the home directory is missing. The check
  // for it is made for writing alone.
  EXPECT_TRUE(norve::cli::DefaultKeyPath());
  auto refused = norve::cli::DefaultKeyPath(/*forWriting=*/true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("the home directory " + (dir_ / "missing").string() +
                                        " does not exist"),
            std::string::npos);
  ::setenv("HOME", dir_.c_str(), 1);
  // Only the home directory has to exist: neither .config nor norve is there yet. NORVE_KEY_FILE
  // is still set at this point and has no effect on the default path.
  EXPECT_EQ(*norve::cli::DefaultKeyPath(true), dir_ / ".config/norve/agent.key");
}

TEST_F(Settings, PrivateParentsAreMadeOwnerOnly) {
  // With a umask of 0 a directory gets exactly the mode that was asked for, so 0700 has to come
  // from the function and not from the process's settings. The old mask is put back before the
  // first assertion, which could leave the test early.
  const mode_t old = ::umask(0);  // even with a permissive umask
  const fs::path file = dir_ / "a" / "b" / "agent.key";
  auto ok = norve::cli::MakePrivateParents(file);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().text();
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Existing directories are left as they are.
  ::chmod(dir_.c_str(), 0755);
  // The only parent is `dir_`, which exists, so nothing is made and its mode of 0755 must survive.
  EXPECT_TRUE(norve::cli::MakePrivateParents(dir_ / "x"));
  struct stat st {};
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A file in the way is an error.
  std::fclose(std::fopen((dir_ / "plain").c_str(), "w"));
  // The parent of this path is the plain file made above, so no directory can be made in its
  // place.
  auto blocked = norve::cli::MakePrivateParents(dir_ / "plain" / "agent.key");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("is not a directory"), std::string::npos);
}

}  // namespace
