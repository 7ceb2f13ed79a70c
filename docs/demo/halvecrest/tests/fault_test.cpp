// The server under hostile clients: many half-sent requests, oversized and malformed requests,
// and a long pipeline. After each, a fresh connection must still be served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
    int fd = Connect(server_->Port());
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
    boost::system::error_code ec;
    std::thread writer([&] {
      boost::system::error_code write_ec;
      boost::asio::write(socket, boost::asio::buffer(c.raw), write_ec);
    });
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply, ec);
    if (!ec) {
      EXPECT_EQ(reply.result_int(), c.status);
      EXPECT_FALSE(reply.keep_alive());
      EXPECT_EQ(reply.body().back(), '\n');
    } else {
      std::printf("[ figures  ] %s: closed without a reply (%s)\n", c.name.c_str(),
                  ec.message().c_str());
    }
    // The server ends the connection after it.
    char byte;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "connection left open";
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    writer.join();
    ExpectServed();
  }
}

TEST_F(FaultTest, ThousandPipelinedRequests) {
  constexpr int kCount = 1000;
  std::string batch;
  for (int i = 0; i < kCount; ++i) {
    batch += i % 2 ? "GET /api/user HTTP/1.1\r\nHost: h\r\n\r\n" : "GET /nowhere HTTP/1.1\r\n\r\n";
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

// Clients that keep sending header bytes, fast, must be cut off at the limit too; the time running
// out just as a read completes must not leave a connection without any limit.
TEST_F(FaultTest, TricklingHeadersAreCutOffAtTheLimit) {
  constexpr int kTricklers = 300;
  if (!RaiseFileLimit(2 * kTricklers + 256)) GTEST_SKIP() << "cannot raise the open-file limit";
  std::vector<int> fds;
  const std::string head = "GET /api/user HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  for (int i = 0; i < kTricklers; ++i) {
    int fd = Connect(server_->Port());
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
