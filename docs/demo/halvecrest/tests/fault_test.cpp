// The server under hostile clients: many half-sent requests, oversized and malformed requests,
// and a long pipeline. After each, a fresh connection must still be served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "handler.hpp"
#include "support.hpp"

namespace halvecrest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 1000;

// Both ends of every connection live in this process, so it needs two descriptors for each.
bool RaiseFileLimit(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class FaultTest : public ::testing::Test {
 protected:
  void ExpectServed() {
    test::Reply r = test::Fetch(server_->Port(), http::verb::get, "/api/user");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"id\":\"12345\",\"name\":\"Test User\"}\n");
  }

  Router router_{{{http::verb::get, "/api/user", GetUserHandler}}};
  ServerOptions options_ = [] {
    ServerOptions o;
    o.header_timeout = 3s;  // the 10 s default, shortened so the test need not wait it out
    return o;
  }();
  std::unique_ptr<test::RunningServer> server_ =
      std::make_unique<test::RunningServer>(router_, options_);
};

TEST_F(FaultTest, HalfSentRequestsNeitherBlockOthersNorStay) {
  if (!RaiseFileLimit(2 * kIdle + 256)) {
    GTEST_SKIP() << "cannot raise the open-file limit to " << 2 * kIdle + 256;
  }
  std::vector<int> idle;
  const std::string half = "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
  auto opened = Clock::now();
  for (int i = 0; i < kIdle; ++i) {
    int fd = test::ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    idle.push_back(fd);
  }

  auto start = Clock::now();
  ExpectServed();
  auto latency = Clock::now() - start;
  std::printf("[ figures  ] request beside %d half-sent ones answered in %.2f ms\n", kIdle,
              Millis(latency));
  EXPECT_LT(latency, 5s);

  // Each idle connection ends, without a reply, once the header limit has passed.
  int closed = 0, answered = 0;
  std::vector<pollfd> waiting;
  for (int fd : idle) waiting.push_back({fd, POLLIN, 0});
  auto give_up = opened + options_.header_timeout + 20s;
  while (closed + answered < kIdle && Clock::now() < give_up) {
    if (::poll(waiting.data(), waiting.size(), 200) <= 0) continue;
    for (auto& p : waiting) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte;
      ssize_t n = ::recv(p.fd, &byte, 1, 0);
      (n > 0 ? answered : closed)++;
      p.fd = -1;
    }
  }
  auto all_closed = Clock::now() - opened;
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(closed, kIdle);
  EXPECT_EQ(answered, 0);
  EXPECT_GE(all_closed, options_.header_timeout);
  std::printf(
      "[ figures  ] %d half-sent connections cut off %.0f ms after opening (limit %lld ms)\n",
      closed, Millis(all_closed), static_cast<long long>(options_.header_timeout.count()));
  ExpectServed();
}

// A request whose body is another whole request: a server that misjudges where the body ends
// answers the smuggled request too.
const std::string kSmuggled = "GET /api/user HTTP/1.1\r\nHost: h\r\n\r\n";
std::string Smuggle(std::string_view fields) {
  return "POST /api/user HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n\r\n" + kSmuggled;
}

TEST_F(FaultTest, BadRequestsGetAClearReplyOrAClose) {
  struct Case {
    std::string name;
    std::string raw;
    int status;  // the reply, when one arrives before the close
  } cases[] = {
      {"oversized header",
       "GET /api/user HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       431},
      {"many headers",
       "GET /api/user HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 8000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"oversized body",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(4 << 20) +
           "\r\n\r\n" + std::string(4 << 20, 'b'),
       413},
      {"oversized chunked body",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'c') + "\r\n0\r\n\r\n",
       413},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"bad version", "GET /api/user HTTP/1.x\r\n\r\n", 400},
      {"bad content length", "POST /api/user HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST /api/user HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       400},
      // Without a final chunked coding the body's end is unknown: reading on would serve the
      // body as a second request.
      {"te gzip", Smuggle("Transfer-Encoding: gzip"), 400},
      {"te identity", Smuggle("Transfer-Encoding: identity"), 400},
      {"te xchunked", Smuggle("Transfer-Encoding: xchunked"), 400},
      {"te chunked then gzip", Smuggle("Transfer-Encoding: chunked, gzip"), 400},
      {"te quoted", Smuggle("Transfer-Encoding: \"chunked\""), 400},
      {"te chunked twice", Smuggle("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"),
       400},
      {"te in two fields, gzip last",
       Smuggle("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip"), 400},
      {"te with a length", Smuggle("Transfer-Encoding: chunked\r\nContent-Length: 5"), 400},
      {"te in http/1.0",
       "POST /api/user HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, 400},
      {"no host", "GET /api/user HTTP/1.1\r\n\r\n" + kSmuggled, 400},
      {"two hosts", "GET /api/user HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kSmuggled, 400},
      {"host in http/1.0 twice", "GET /api/user HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"te folded onto a second line", Smuggle("Transfer-Encoding: gzip\r\n chunked"), 400},
      {"bare lf", "GET /api/user HTTP/1.1\nHost: h\n\n", 400},
      {"huge chunk size",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffff\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawExchange e = test::ExchangeRaw(server_->Port(), c.raw);
    if (e.replied) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_FALSE(e.keep_alive);
      EXPECT_TRUE(!e.body.empty() && e.body.back() == '\n') << e.body;
    } else {
      std::printf("[ figures  ] %s: closed without a reply (%s)\n", c.name.c_str(),
                  e.error.c_str());
    }
    // The server ends the connection after it.
    EXPECT_TRUE(e.closed_after) << "connection left open";
    ExpectServed();
  }
}

TEST_F(FaultTest, ThousandPipelinedRequests) {
  constexpr int kCount = 1000;
  std::string batch;
  for (int i = 0; i < kCount; ++i) {
    batch += i % 2 ? "GET /api/user HTTP/1.1\r\nHost: h\r\n\r\n"
                   : "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
  std::thread writer([&] {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(batch), ec);
  });
  boost::beast::flat_buffer buffer;
  int in_order = 0;
  auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    http::response<http::string_body> reply;
    boost::system::error_code ec;
    http::read(socket, buffer, reply, ec);
    if (ec) break;
    in_order += reply.result_int() == (i % 2 ? 200 : 404);
  }
  auto took = Clock::now() - start;
  writer.join();
  EXPECT_EQ(in_order, kCount);
  std::printf("[ figures  ] %d pipelined replies in %.1f ms\n", in_order, Millis(took));
  ExpectServed();
}

// A client socket that takes in little: a reply to it stays in the server until read.
int ConnectSlowReader(std::uint16_t port) {
  return test::ConnectLoopback(port, 4096);
}

// The first bytes to arrive on `fd` within `wait`.
std::string Arrived(int fd, std::chrono::milliseconds wait) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char buffer[512];
  while (got.size() < sizeof buffer &&
         ::poll(&p, 1, got.empty() ? static_cast<int>(wait.count()) : 100) == 1) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer - got.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Relayed replies that their clients never read keep their slot and their bytes until written
// or until the connection goes; past either limit a relay request gets 503 at once, and other
// routes keep answering.
TEST(FaultSlowReaders, HoldTheirSlotAndMemoryUntilTheyGo) {
  constexpr int kBody = 8 << 20;  // more than the kernel buffers of a connection take
  test::ScriptedUpstream upstream([](std::string_view) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
           std::string(kBody, 'b');
  });
  FetchOptions fetch = test::AllowTestUpstream();
  fetch.max_bytes = kBody;
  Router router(
      {{http::verb::get, "/api/user", GetUserHandler, Route::kFixed},
       {http::verb::get, "/api/data", RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
          return GetExternalDataHandler(r, fetch, &lease);
        })}});
  struct Case {
    std::string name;
    RelayLimits limits;
    int holders;  // replies that can be held at once under these limits
  } cases[] = {
      {"slots", {.slots = 2, .memory = 1ull << 40}, 2},
      {"memory", {.slots = 100, .memory = 2 * kBody + kBody / 2}, 2},
  };
  const std::string request =
      "GET /api/data?url=" + upstream.Url("/big") + " HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.relay = c.limits;
    test::RunningServer server(router, options);
    const Relay& relay = server.server().RelayState();
    constexpr int kReaders = 6;
    std::vector<int> fds;
    for (int i = 0; i < kReaders; ++i) {
      int fd = ConnectSlowReader(server.Port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      fds.push_back(fd);
      // One at a time, so that the first ones take what there is.
      for (int t = 0; t < 500 && relay.SlotsInUse() < std::min(i + 1, c.holders); ++t) {
        std::this_thread::sleep_for(10ms);
      }
    }
    int busy = 0, held = 0;
    for (int fd : fds) {
      std::string got = Arrived(fd, 2000ms);
      busy += got.starts_with("HTTP/1.1 503") ? 1 : 0;
      held += got.starts_with("HTTP/1.1 200") ? 1 : 0;
    }
    EXPECT_EQ(held, c.holders);
    EXPECT_EQ(busy, kReaders - c.holders);
    EXPECT_EQ(relay.SlotsInUse(), c.holders) << "slots were given back before the replies went";
    EXPECT_LE(relay.MemoryInUse(), c.limits.memory);
    EXPECT_GT(relay.MemoryInUse(), static_cast<std::uint64_t>(c.holders) * (kBody - 1024));
    std::printf("[ figures  ] %s: %d replies held, %d refused, %.1f MiB of bodies held\n",
                c.name.c_str(), held, busy, static_cast<double>(relay.MemoryInUse()) / (1 << 20));
    EXPECT_EQ(test::Fetch(server.Port(), http::verb::get, "/api/user").status, 200);

    // Gone readers give everything back, and the relay serves again.
    for (int fd : fds) ::close(fd);
    for (int t = 0; t < 500 && relay.SlotsInUse() > 0; ++t) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay.SlotsInUse(), 0);
    EXPECT_EQ(relay.MemoryInUse(), 0u);
    test::Reply whole =
        test::Fetch(server.Port(), http::verb::get, "/api/data?url=" + upstream.Url("/big"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), static_cast<std::size_t>(kBody));
  }
}

// A client that leaves while its fetch waits on a slow upstream gives its slot back then, not
// when the upstream answers.
TEST(FaultSlowReaders, AClientThatLeavesFreesItsSlotAtOnce) {
  test::Gate release;
  test::ScriptedUpstream slow([&](std::string_view) {
    release.Wait(20s);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  FetchOptions fetch = test::AllowTestUpstream();
  Router router(
      {{http::verb::get, "/api/data", RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
          return GetExternalDataHandler(r, fetch, &lease);
        })}});
  test::RunningServer server(router);
  const Relay& relay = server.server().RelayState();
  int fd = test::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/data?url=" + slow.Url("/") + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 500 && slow.Requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.Requests(), 1);
  EXPECT_EQ(relay.SlotsInUse(), 1);
  auto left = Clock::now();
  ::close(fd);
  while (relay.SlotsInUse() > 0 && Clock::now() < left + 10s) std::this_thread::sleep_for(10ms);
  auto freed = Clock::now() - left;
  release.Open();
  EXPECT_EQ(relay.SlotsInUse(), 0);
  EXPECT_LT(freed, 5s) << "the slot waited for the upstream";
  std::printf("[ figures  ] slot of a client that left freed after %.0f ms\n", Millis(freed));
}

// Clients that keep sending header bytes, fast, must be cut off at the limit too; the time running
// out just as a read completes must not leave a connection without any limit.
TEST_F(FaultTest, TricklingHeadersAreCutOffAtTheLimit) {
  constexpr int kTricklers = 300;
  if (!RaiseFileLimit(2 * kTricklers + 256)) GTEST_SKIP() << "cannot raise the open-file limit";
  std::vector<int> fds;
  const std::string head = "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  for (int i = 0; i < kTricklers; ++i) {
    int fd = test::ConnectLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  auto opened = Clock::now();
  std::vector<bool> open(kTricklers, true);
  // One byte to each open connection in turn, past the limit, so reads keep completing around
  // the moment the time runs out.
  while (Clock::now() < opened + options_.header_timeout + 1500ms) {
    for (int i = 0; i < kTricklers; ++i) {
      if (open[i] && ::send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        open[i] = false;
      }
    }
    std::this_thread::sleep_for(100us);
  }
  // Whatever is still open must end without a reply shortly after.
  auto give_up = Clock::now() + 3s;
  int still_open = 0;
  for (int i = 0; i < kTricklers; ++i) {
    pollfd p{fds[i], POLLIN, 0};
    while (open[i] && Clock::now() < give_up) {
      if (::poll(&p, 1, 50) > 0) {
        char byte;
        EXPECT_LE(::recv(fds[i], &byte, 1, 0), 0) << "a trickling client got a reply";
        open[i] = false;
      }
    }
    still_open += open[i] ? 1 : 0;
    ::close(fds[i]);
  }
  EXPECT_EQ(still_open, 0) << "connections outlived the header time limit";
  ExpectServed();
}

}  // namespace
}  // namespace halvecrest
