/*
 * Runs real servers on loopback ports and checks what clients see on the socket: connection reuse,
 * size and time limits, blocking routes running side by side, and the error for an address in use.
 * Most tests share a fixture whose routes mix a plain handler with relay handlers that may block.
 * Where timing matters, a rendezvous or a gate puts the handlers in a known state, so that the
 * checks do not rest on sleeps alone.
 */
#include "server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "handler.hpp"
#include "support.hpp"

namespace halvecrest {
namespace {

using test::Client;
using test::Fetch;
using namespace std::chrono_literals;

// Holds callers of Wait() until `count` of them are inside at once (or a time limit passes).
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // Returns true once enough callers have arrived and false after 10 s. The arrival count never
  // goes down, so after the first meeting later callers pass straight through; a test that needs a
  // new meeting needs a new object.
  bool Wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= count_) all_in_.notify_all();
    return all_in_.wait_for(lock, 10s, [this] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_in_;
  int count_;
  int arrived_ = 0;
};

// The route lambdas capture `this` and use rendezvous_ and fetch_ while requests run. Members are
// destroyed in reverse order, so server_ has to stay last: its destructor stops the server and
// joins its thread before the router and the state behind the handlers go away.
class ServerTest : public ::testing::Test {
 protected:
  // The status reports whether two callers met: 200 if they did, 504 if this one waited out the
  // time limit alone.
  Response Slow(const Request&) {
    Response r{rendezvous_.Wait() ? http::status::ok : http::status::gateway_timeout, 11};
    r.body() = "slow";
    return r;
  }

  Rendezvous rendezvous_{2};
  FetchOptions fetch_ = test::AllowTestUpstream();
  Router router_{{
      {http::verb::get, "/api/user", GetUserHandler},
      {http::verb::get, "/api/data", RelayHandler([this](const Request& r, Relay::Lease& lease) {
         return GetExternalDataHandler(r, fetch_, &lease);
       })},
      {http::verb::get, "/slow",
       RelayHandler([this](const Request& r, Relay::Lease&) { return Slow(r); })},
  }};
  test::RunningServer server_{router_};
};

// All four exchanges use one connection, so each depends on the server having consumed the request
// before it in full.
TEST_F(ServerTest, KeepsConnectionsAliveAndDiscardsBodies) {
  Client client(server_.Port());
  EXPECT_EQ(client.Send(http::verb::get, "/api/user").status, 200);
  // The route refuses POST, yet the 100,000 bytes still have to be read off; any left over would
  // be parsed as the start of the next request.
  EXPECT_EQ(client.Send(http::verb::post, "/api/user", {}, std::string(100'000, 'x')).status, 405);
  // A chunked body, then the next request on the same connection.
  test::Reply chunked = client.SendRaw(
      "GET /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  test::Reply last = client.Send(http::verb::get, "/api//user?x");
  EXPECT_EQ(last.status, 301);
  EXPECT_EQ(last.Header("Location"), "/api/user?x");
  EXPECT_FALSE(last.Header("Date").empty());
}

TEST_F(ServerTest, HeadGetsStatusAndLengthWithoutBody) {
  Client client(server_.Port());
  test::Reply head = client.Send(http::verb::head, "/nowhere");
  EXPECT_EQ(head.status, 404);
  // The length of "404 page not found\n": 18 characters and the line break. HEAD reports the size
  // of the body that it leaves out.
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(client.Send(http::verb::head, "/api/user").status, 405);
  // Had a body been sent after a HEAD reply, this exchange would read it as garbage.
  EXPECT_EQ(client.Send(http::verb::get, "/api/user").status, 200);
}

TEST_F(ServerTest, ClosesWhenTheRequestAsksOrCannotBeRead) {
  // In the 431 row the padding alone is 65536 bytes, so the request line and field name push the
  // head over the limit. The 413 row declares 1048577 bytes and sends none, so the refusal has to
  // come from the declared length.
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"http/1.0", "GET /api/user HTTP/1.0\r\n\r\n", 200},
      {"connection close", "GET /api/user HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
      {"malformed", "GET /api/user HTTP/x.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"header just over the limit",
       "GET /api/user HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"body over the limit",
       "POST /api/user HTTP/1.1\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since the server is expected to close the one before.
    Client client(server_.Port());
    EXPECT_EQ(client.SendRaw(c.raw).status, c.status);
    EXPECT_TRUE(client.PeerClosed());
  }
}

// The head, from the request line to the blank line, may take exactly the documented 64 KiB.
TEST_F(ServerTest, HeaderLimitIsExactly64KiB) {
  // Pads a request head to exactly `size` bytes. The fixed start is 40 bytes and the closing
  // "\r\n\r\n" takes 4, so 65536 needs 65492 bytes of padding. A size below 44 would wrap the
  // unsigned subtraction.
  auto head_of_size = [](std::size_t size) {
    std::string head = "GET /api/user HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    head.append(size - head.size() - 4, 'p').append("\r\n\r\n");
    return head;
  };
  ASSERT_EQ(head_of_size(65536).size(), 65536u);
  Client client(server_.Port());
  EXPECT_EQ(client.SendRaw(head_of_size(65536)).status, 200);
  // A second full-size head on the same connection shows that the limit counts per request and not
  // per connection.
  EXPECT_EQ(client.SendRaw(head_of_size(65536)).status, 200) << "kept alive";
  Client over(server_.Port());
  EXPECT_EQ(over.SendRaw(head_of_size(65537)).status, 431);
  EXPECT_TRUE(over.PeerClosed());
}

TEST_F(ServerTest, BlockingRoutesRunConcurrentlyWithoutStallingOthers) {
  test::Reply first, second;
  std::thread slow_one([&] { first = Fetch(server_.Port(), http::verb::get, "/slow"); });
  // While one blocking handler waits, other requests are still answered.
  EXPECT_EQ(Fetch(server_.Port(), http::verb::get, "/api/user").status, 200);
  // Started only after the check above, because its arrival completes the pair and releases the
  // first handler.
  std::thread slow_two([&] { second = Fetch(server_.Port(), http::verb::get, "/slow"); });
  // The replies are written by the two threads, so they may be read only after both joins.
  slow_one.join();
  slow_two.join();
  // Each returns 200 only if both were in their handlers at the same time.
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
}

TEST_F(ServerTest, SlowUpstreamDoesNotHoldUpOtherRequests) {
  // Declared before the upstream, whose script waits on it: the upstream's destructor joins the
  // script's thread, so the gate has to outlive it.
  test::Gate release;
  test::ScriptedUpstream slow([&](std::string_view) {
    release.Wait(10s);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
  });
  test::Reply relayed;
  std::thread waiting(
      [&] { relayed = Fetch(server_.Port(), http::verb::get, "/api/data?url=" + slow.Url("/")); });
  // Waits up to 5 s (500 rounds of 10 ms) for the relay's request to reach the upstream. Without
  // this, the requests below could be answered before the relay had begun to wait.
  for (int i = 0; i < 500 && slow.Requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.Requests(), 1);
  // The relay now waits on its upstream until the gate opens; meanwhile others are answered.
  for (int i = 0; i < 3; ++i) {
    test::Reply user = Fetch(server_.Port(), http::verb::get, "/api/user");
    EXPECT_EQ(user.status, 200);
  }
  release.Open();
  waiting.join();
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, "slow");
}

// The upstream's 500 is not passed on: the client gets 200 with the upstream's body unchanged,
// labelled as JSON even though "boom" is not JSON.
TEST_F(ServerTest, RelaysAnUpstreamErrorPageAsJson) {
  test::ScriptedUpstream upstream([](std::string_view) {
    return std::string("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nboom");
  });
  test::Reply r = Fetch(server_.Port(), http::verb::get, "/api/data?url=" + upstream.Url("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "boom");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// The header time limit runs from the start of the wait for a request to its last header line,
// so neither silence, a trickle, nor an idle kept-alive connection can hold a connection open.
TEST(ServerHeaderTimeout, CutsOffSlowAndIdleClients) {
  Router router({{http::verb::get, "/api/user", GetUserHandler}});
  ServerOptions options;
  options.header_timeout = 400ms;
  test::RunningServer server(router, options);
  // PeerClosed gives up after 10 s, so a server that never closes fails both the expectation in
  // here and the caller's 5 s bound.
  auto timed_close = [](Client& client) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.PeerClosed());
    return std::chrono::steady_clock::now() - start;
  };

  Client silent(server.Port());
  EXPECT_LT(timed_close(silent), 5s);

  // After its reply this client sends nothing more, so the limit has to start again for the wait
  // between requests.
  Client idle(server.Port());
  EXPECT_EQ(idle.Send(http::verb::get, "/api/user").status, 200);
  EXPECT_LT(timed_close(idle), 5s);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket raw(io);
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  // Lacks the final blank line, so the server never sees a complete head, however many bytes
  // arrive.
  const std::string head = "GET /api/user HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
  for (char c : head) {
    // A failed write means that the server has already closed the connection, which is the outcome
    // wanted, so the loop just ends.
    if (boost::asio::write(raw, boost::asio::buffer(&c, 1), ec) != 1) break;
    std::this_thread::sleep_for(20ms);  // 100 bytes take 2 s, five times the limit
  }
  char byte;
  pollfd p{raw.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "still open";
  raw.read_some(boost::asio::buffer(&byte, 1), ec);
  // The client may have written after the server closed, so a reset or a broken pipe counts as
  // closed just as a plain end of stream does.
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
              ec == boost::asio::error::broken_pipe)
      << ec.message();
  // Sending all 132 bytes takes at least 2.6 s, so finishing within 1.9 s proves that the cut came
  // in mid-head, while bytes were still arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms) << "cut off only at the end";
}

// The limits bound reading and writing; a relay that takes longer than them is not cut off.
TEST(ServerTimeLimits, DoNotCutASlowRelay) {
  Router router({{http::verb::get, "/slow", RelayHandler([](const Request&, Relay::Lease&) {
                    std::this_thread::sleep_for(900ms);
                    Response r{http::status::ok, 11};
                    r.body() = "late";
                    return r;
                  })}});
  ServerOptions options;
  // The handler's 900 ms is longer than the three limits added together (600 ms), so the reply
  // could not get through if any of them ran during the handler.
  options.header_timeout = options.body_timeout = options.write_timeout = 200ms;
  test::RunningServer server(router, options);
  test::Reply r = Fetch(server.Port(), http::verb::get, "/slow");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
}

TEST(ServerListen, ReportsAnAddressInUse) {
  Router router({});
  std::string error;
  // Port 0 lets the system choose a free port. `first` has to stay alive through the second call,
  // since its open listener is what makes the address taken.
  auto first = Server::Listen("127.0.0.1", 0, router, &error);
  ASSERT_TRUE(first) << error;
  auto second = Server::Listen("127.0.0.1", first->Port(), router, &error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error,
            "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": Address already in use");
}

}  // namespace
}  // namespace halvecrest
