// The log's queue: a writer that cannot keep up never holds up whoever logs; what it had to drop is
// counted and said once it can write again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "log.hpp"

namespace {

TEST(Log, LineFormat) {
  std::string line = norve::devserver::LogLine(0, "hello");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)")))
      << line;
}

TEST(Log, AStuckReaderCostsLinesNotTime) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A full pipe: the queue's writer is stuck from its first write on.
  int size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(static_cast<std::size_t>(size), '.');
  while (write(fds[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  std::string got;
  std::thread reader;
  {
    norve::devserver::LogQueue queue(fds[1], 8 << 10);
    const std::string line(100, 'x');
    // Far more than the pipe and the queue hold, with nobody reading: each push returns at once.
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) queue.Push(line + "\n");
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::printf("20000 lines pushed past a stuck reader in %.1f ms\n", ms);
    EXPECT_GT(queue.Dropped(), 0u);
    EXPECT_FALSE(queue.Flush(std::chrono::milliseconds(50)));  // the writer is stuck

    // The reader comes back: what was kept is written, then how much was dropped.
    reader = std::thread([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    queue.Push("after\n");
    EXPECT_TRUE(queue.Flush(std::chrono::seconds(20)));
  }
  close(fds[1]);  // the queue's writer is done: the reader sees the end
  reader.join();
  close(fds[0]);
  EXPECT_NE(got.find("log lines were dropped"), std::string::npos);
  EXPECT_NE(got.find("after\n"), std::string::npos);
}

}  // namespace
