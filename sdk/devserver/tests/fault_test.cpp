// Peers that hold on to what the server gives them: a thousand connections that send half a
// request and then wait (the server goes on answering others, and the request time limit cuts
// them off, not before it runs out); more idle connections than the server takes; clients that
// ask for large replies and never read them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "analysis.hpp"
#include "raw_http.hpp"
#include "server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::BuildRequest;
using testsupport::RawExchange;

constexpr int kStalled = 1000;

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Both ends of every connection live in this process.
bool raiseOpenFileLimit(rlim_t want, rlim_t& got) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  got = lim.rlim_cur;
  return got >= want;
}

TEST(Faults, StalledHalfRequestsAreCutOffWhileOthersAreServed) {
  rlim_t limit = 0;
  const rlim_t want = 2 * kStalled + 256;
  if (!raiseOpenFileLimit(want, limit))
    GTEST_SKIP() << "needs " << want << " open files; the limit stays at " << limit;

  norve::devserver::ServerOptions options;
  options.logRequests = false;
  options.threads = 2;
  options.readTimeout = std::chrono::milliseconds(1500);
  norve::devserver::Devserver server("127.0.0.1", 0, options);

  // Half a header, or a whole header and half the body it announces.
  const std::string halves[] = {
      "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le",
      "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n{\"subject\":",
  };
  struct Stalled {
    int fd;
    Clock::time_point connected;
    double closedAfterMs = -1;
    bool answered = false;
  };
  std::vector<Stalled> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto at = Clock::now();
    int fd = testsupport::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    const std::string& half = halves[i % 2];
    ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    stalled.push_back({fd, at});
  }

  // Meanwhile, a signed assert through the SDK and a plain query are answered.
  auto signer = norve::GenerateSigner();
  ASSERT_TRUE(signer);
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(server.port()), *signer);
  auto asked = Clock::now();
  auto hash = client.Assert(
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build());
  double assertMs = millisSince(asked);
  ASSERT_TRUE(hash) << hash.error().text();
  asked = Clock::now();
  auto stats = RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", ""));
  double statsMs = millisSince(asked);
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, R"({"assertions":1,"agents":1})");
  std::printf("with %d stalled connections open: assert answered in %.2f ms, stats in %.2f ms\n",
              kStalled, assertMs, statsMs);

  // Every stalled connection ends, unanswered, once its time limit is over.
  auto waitUntil = Clock::now() + options.readTimeout + std::chrono::seconds(10);
  std::size_t open = stalled.size();
  while (open > 0 && Clock::now() < waitUntil) {
    std::vector<pollfd> fds;
    std::vector<Stalled*> which;
    for (Stalled& s : stalled) {
      if (s.closedAfterMs >= 0) continue;
      fds.push_back({s.fd, POLLIN, 0});
      which.push_back(&s);
    }
    if (poll(fds.data(), fds.size(), 100) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[512];
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        which[i]->answered = true;
        continue;
      }
      which[i]->closedAfterMs = millisSince(which[i]->connected);
      --open;
    }
  }
  EXPECT_EQ(open, 0u) << "stalled connections still open 10 s after their limit";
  double first = 1e12, last = 0;
  int answered = 0, early = 0;
  for (const Stalled& s : stalled) {
    close(s.fd);
    answered += s.answered;
    if (s.closedAfterMs < 0) continue;
    first = std::min(first, s.closedAfterMs);
    last = std::max(last, s.closedAfterMs);
    early += s.closedAfterMs < static_cast<double>(options.readTimeout.count());
  }
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(early, 0) << "cut off before the limit of " << options.readTimeout.count() << " ms";
  std::printf("stalled connections cut off %.0f to %.0f ms after connecting (limit %lld ms)\n",
              first, last, static_cast<long long>(options.readTimeout.count()));

  EXPECT_EQ(RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", "")).status, 200);
}

bool closedByPeer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Past the connection cap, the connections that have waited longest for a request are closed to
// make room, so a new client is served at once instead of after the idle ones time out.
TEST(Faults, ConnectionCapClosesTheLongestWaitingFirst) {
  norve::devserver::ServerOptions options;
  options.logRequests = false;
  options.threads = 2;
  options.maxConnections = 20;
  options.readTimeout = std::chrono::seconds(60);
  norve::devserver::Devserver server("127.0.0.1", 0, options);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = testsupport::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    // Accepted one at a time, so that "longest waiting" has a meaning.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto asked = Clock::now();
  auto stats = RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", ""));
  double statsMs = millisSince(asked);
  EXPECT_EQ(stats.status, 200);
  EXPECT_LT(statsMs, 30000.0) << "a new client waited for the idle ones to time out";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0, newestClosed = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    bool gone = closedByPeer(idle[i]);
    closed += gone;
    if (i >= 30) newestClosed += gone;
    close(idle[i]);
  }
  std::printf("cap 20, 40 idle connections: %d closed by the server, stats in %.2f ms\n", closed,
              statsMs);
  EXPECT_GE(closed, 20);
  EXPECT_EQ(newestClosed, 0) << "the newest idle connections were closed before older ones";
}

// Clients that ask for large replies and never read them hold those replies in the server; over
// all connections that memory is bounded, and past it a large reply is refused at once while
// small ones (stats) are answered. Once the readers are gone, large replies are served again.
TEST(Faults, UnreadRepliesAreBoundedInBytes) {
  norve::devserver::ServerOptions options;
  options.logRequests = false;
  options.threads = 2;
  options.unreadReplyLimit = 4 << 20;
  norve::devserver::Devserver server("127.0.0.1", 0, options);
  auto signer = norve::GenerateSigner();
  ASSERT_TRUE(signer);
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(server.port()), *signer);
  for (int i = 0; i < 20; ++i) {
    std::string value(100 << 10, static_cast<char>('a' + i));
    auto hash = client.Assert(norve::NewAssertion("big", "p")
                                  .WithText(value)
                                  .WithSourceHash(std::string(64, '1'))
                                  .Build());
    ASSERT_TRUE(hash) << hash.error().text();
  }
  const std::string ask =
      "GET /v1/skeptic?subject=big&predicate=p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> stalled;
  int refusedAtOnce = 0;
  for (int i = 0; i < 20 && refusedAtOnce == 0; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    stalled.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its reply is written and waits
    auto probe = RawExchange(server.port(),
                             "GET /v1/skeptic?subject=big&predicate=p HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (probe.status == 503) {
      EXPECT_NE(probe.body.find("\"code\":\"OVERLOADED\""), std::string::npos) << probe.body;
      ++refusedAtOnce;
    } else {
      EXPECT_EQ(probe.status, 200) << probe.whole.substr(0, 300);
    }
  }
  EXPECT_EQ(refusedAtOnce, 1) << "no large reply was refused with " << stalled.size()
                              << " clients not reading theirs";
  auto stats = RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", ""));
  EXPECT_EQ(stats.status, 200);
  // HEAD of the large reply sends no body, so it is answered all the same.
  auto head = RawExchange(server.port(),
                          BuildRequest("HEAD", "/v1/skeptic?subject=big&predicate=p", "", ""));
  EXPECT_EQ(head.status, 200) << head.whole.substr(0, 300);
  std::printf("large replies refused after %zu clients stopped reading theirs\n", stalled.size());
  for (int fd : stalled) close(fd);
  // Their replies are let go as their connections end.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = RawExchange(server.port(),
                         BuildRequest("GET", "/v1/skeptic?subject=big&predicate=p", "", ""))
                 .status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
