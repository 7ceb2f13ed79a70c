// The norve-devserver program: flags, its start-up line, its log, and stopping on SIGTERM: with a
// reader of its log that stops or goes away, and under clients that keep asserting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "process.hpp"
#include "raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The server with its standard error on a pipe that the test reads only when it wants to.
class PipedServer {
 public:
  /// `openFiles`: the child's limit of open descriptors (0: the test's own).
  explicit PipedServer(std::vector<std::string> args, rlim_t openFiles = 0) {
    args.insert(args.begin(), DEVSERVER_PATH);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until exec
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fds[1], 2);
      if (openFiles > 0) {
        rlimit limit{openFiles, openFiles};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
  }
  ~PipedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }

  // Reads standard error until it holds `text` (and the rest of that line); false at the limit.
  bool ReadUntil(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = Clock::now() + limit;
    std::size_t at;
    while ((at = log_.find(text)) == std::string::npos ||
           log_.find('\n', at) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{err_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      log_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  unsigned short Port() {
    if (!ReadUntil("listening on 127.0.0.1:")) return 0;
    std::smatch m;
    std::regex_search(log_, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
    return static_cast<unsigned short>(std::stoi(m[1]));
  }
  // Nobody reads standard error any more.
  void CloseLog() {
    close(err_);
    err_ = -1;
  }
  // Sends `signal`; the exit status, or -1 when it did not exit normally within `limit`.
  int Stop(int signal, std::chrono::milliseconds limit, double* tookMs = nullptr) {
    auto began = Clock::now();
    kill(pid_, signal);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() - began > limit) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (tookMs) *tookMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

// `count` requests for stats, one after another on one keep-alive connection; how many were
// answered 200, each within `each`.
int statsRequests(unsigned short port, int count, int each_seconds = 5) {
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return 0;
  timeval bound{each_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request = "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int ok = 0;
  std::string in;
  for (int i = 0; i < count; ++i) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    std::size_t end;
    while ((end = in.find("}")) == std::string::npos) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) break;
    ok += in.rfind("HTTP/1.1 200 ", 0) == 0;
    in.erase(0, end + 1);
  }
  close(fd);
  return ok;
}

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Program, Flags) {
  auto help = testsupport::RunProgram({DEVSERVER_PATH, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(help.out.find("--db PATH"), std::string::npos);
  auto version = testsupport::RunProgram({DEVSERVER_PATH, "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(norve-devserver \d+\.\d+\.\d+\n)")))
      << version.out;

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{"--listen"}, "--listen"},
      {{"--listen", "127.0.0.1"}, "--listen: takes HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "port 70000 is out of range (0 to 65535)"},
      {{"--listen", ":99999999999"}, "port 99999999999 is out of range"},
      {{"--listen", "h:x"}, "\"x\" is not a port number"},
      {{"--listen", "h:"}, "\"\" is not a port number"},
      {{"--db"}, "--db"},
      {{"--db", ""}, "--db: takes the path of a database file"},
      {{"--max-connections", "0"}, "--max-connections"},
      {{"--threads", "0"}, "--threads"},
      {{"--read-timeout-ms"}, "--read-timeout-ms"},
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
  };
  for (auto c : bad) {
    c.args.insert(c.args.begin(), DEVSERVER_PATH);
    auto run = testsupport::RunProgram(c.args);
    EXPECT_EQ(run.exitStatus, 2) << c.args.back();
    EXPECT_NE(run.err.find("Usage: norve-devserver"), std::string::npos) << c.args.back();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(Program, ListensLogsAndStops) {
  testsupport::BackgroundProgram server({DEVSERVER_PATH, "--listen", "127.0.0.1:0"});
  std::string line = server.WaitForLine("listening on");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(kStamp + R"(listening on 127\.0\.0\.1:(\d+))")))
      << server.Stderr();
  auto port = static_cast<unsigned short>(std::stoi(m[1]));
  ASSERT_NE(port, 0);

  auto stats =
      testsupport::RawExchange(port, testsupport::BuildRequest("GET", "/v1/stats", "", ""));
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(server.WaitForLine("GET /v1/stats 200"), "");

  // The same port cannot be taken twice, and the user is told so in plain words.
  auto second = testsupport::RunProgram({DEVSERVER_PATH, "--listen", "127.0.0.1:" + m[1].str()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(second.err, std::regex(kStamp + "listen tcp 127\\.0\\.0\\.1:" +
                                                      m[1].str() + ": address already in use\n")))
      << second.err;

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Request lines are logged off the serving threads: with nobody reading standard error the
// server still answers every request, and SIGTERM still stops it (how many lines were dropped is
// logged once a reader is back: log_test).
TEST(Program, AStuckLogReaderHoldsNothingUp) {
  PipedServer server({"--listen", "127.0.0.1:0", "--threads", "2"});
  unsigned short port = server.Port();
  ASSERT_NE(port, 0) << server.log();
  // Far more lines than a pipe holds.
  constexpr int kRequests = 10000;
  EXPECT_EQ(statsRequests(port, kRequests), kRequests);
  double took = 0;
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(15), &took), 0);
  std::printf("%d requests past a stuck log reader; stopped %.0f ms after SIGTERM\n", kRequests,
              took);
}

TEST(Program, AVanishedLogReaderIsNoReasonToDie) {
  PipedServer server({"--listen", "127.0.0.1:0", "--threads", "2"});
  unsigned short port = server.Port();
  ASSERT_NE(port, 0) << server.log();
  server.CloseLog();
  EXPECT_EQ(statsRequests(port, 200), 200);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(15)), 0);
}

// SIGTERM under clients that keep asserting: every assertion stored was answered 201, and every
// one answered 201 is stored; the server ends by itself within its limit.
TEST(Program, SigtermAnswersEveryRequestItRead) {
  char dir[] = "/tmp/norve-sigterm-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/store.db";
  constexpr int kClients = 16;
  struct Attempt {
    std::string subject;
    bool created;
  };
  std::vector<std::vector<Attempt>> attempts(kClients);
  {
    PipedServer server({"--listen", "127.0.0.1:0", "--quiet", "--threads", "2", "--db", db});
    unsigned short port = server.Port();
    ASSERT_NE(port, 0) << server.log();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        auto client =
            norve::NewClient("http://127.0.0.1:" + std::to_string(port), *norve::GenerateSigner());
        for (int i = 0; !stop; ++i) {
          std::string subject = "c";
          subject += std::to_string(t);
          subject += '-';
          subject += std::to_string(i);
          auto hash = client.Assert(norve::NewAssertion(subject, "p")
                                        .WithText("v")
                                        .WithSourceHash(std::string(64, 'a'))
                                        .Build());
          attempts[static_cast<std::size_t>(t)].push_back({subject, hash.has_value()});
          if (!hash) return;  // refused or cut off: the server is stopping
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double took = 0;
    EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(15), &took), 0);
    stop = true;
    for (auto& c : clients) c.join();
    std::printf("stopped %.0f ms after SIGTERM under %d asserting clients\n", took, kClients);
  }
  PipedServer again({"--listen", "127.0.0.1:0", "--quiet", "--db", db});
  unsigned short port = again.Port();
  ASSERT_NE(port, 0) << again.log();
  auto client =
      norve::NewClient("http://127.0.0.1:" + std::to_string(port), *norve::GenerateSigner());
  int created = 0, storedUnanswered = 0, answeredLost = 0;
  for (const auto& list : attempts) {
    for (const Attempt& a : list) {
      bool stored = client.Skeptic({a.subject, "p"}).has_value();
      created += a.created;
      storedUnanswered += stored && !a.created;
      answeredLost += a.created && !stored;
    }
  }
  std::printf("%d answered 201; stored without an answer: %d; answered but not stored: %d\n",
              created, storedUnanswered, answeredLost);
  EXPECT_GT(created, 0);
  EXPECT_EQ(storedUnanswered, 0);
  EXPECT_EQ(answeredLost, 0);
  EXPECT_EQ(again.Stop(SIGTERM, std::chrono::seconds(15)), 0);
  std::filesystem::remove_all(dir);
}

// Limited to 256 descriptors and offered more idle connections than that: the server caps its
// connections below the limit, closing the longest-waiting ones, so a new client is answered at
// once; and running out of descriptors is logged now and then, not for every try.
TEST(Program, MoreIdleConnectionsThanDescriptors) {
  PipedServer server({"--listen", "127.0.0.1:0", "--quiet", "--threads", "2"}, 256);
  unsigned short port = server.Port();
  ASSERT_NE(port, 0) << server.log();
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd >= 0) idle.push_back(fd);
  }
  auto asked = Clock::now();
  auto stats = testsupport::RawExchange(port, testsupport::BuildRequest("GET", "/v1/stats", "", ""),
                                        std::chrono::seconds(5));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  EXPECT_EQ(stats.status, 200) << "with " << idle.size() << " idle connections open";
  int closed = 0;
  for (int fd : idle) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    closed += n == 0;
    close(fd);
  }
  std::printf(
      "%zu idle connections to a server of 256 descriptors: %d closed by it, stats in %.1f ms\n",
      idle.size(), closed, ms);
  EXPECT_GT(closed, 0);
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(15)), 0);
  server.ReadUntil("stopped");
  std::size_t failures = 0;
  for (std::size_t at = 0; (at = server.log().find("accept failed", at)) != std::string::npos; ++at)
    ++failures;
  EXPECT_LE(failures, 2u) << server.log();
}

}  // namespace
