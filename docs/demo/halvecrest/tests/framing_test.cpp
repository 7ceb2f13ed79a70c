// Request framing as strict as RFC 9112 asks, replies that arrive whole when the connection
// closes after them, and relay slots given back by clients that leave.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kBig = 8 << 20;  // more than the kernel buffers of a connection take

Response BigReply(const Request&) {
  Response reply{http::status::ok, 11};
  reply.body().assign(kBig, 'x');
  return reply;
}

class FramingTest : public ::testing::Test {
 protected:
  Router router_{{
      {http::verb::get, "/api/user", GetUserHandler, Route::kFixed},
      {http::verb::get, "/big", BigReply},
  }};
  test::RunningServer server_{router_};
};

std::string Get(std::string_view fields, std::string_view version = "HTTP/1.1") {
  return "GET /api/user " + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

using Exchange = test::RawExchange;

// `count` short field lines.
std::string Fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return fields;
}

// Sends `raw`, reads one reply, then either sees the connection end or asks for /api/user again.
Exchange Exchanged(std::uint16_t port, const std::string& raw) {
  return test::ExchangeRaw(port, raw, Get("Host: h\r\n"));
}

TEST_F(FramingTest, RequestHeadsAreJudgedAsTheRfcSays) {
  struct Case {
    std::string name;
    std::string raw;
    int status;  // a refusal is followed by a close; a 200 by a second exchange
  } cases[] = {
      // RFC 9112 section 3.2 and RFC 3986: host [ ":" port ].
      {"host name", Get("Host: example.com\r\n"), 200},
      {"host and port", Get("Host: example.com:8080\r\n"), 200},
      {"host with an empty port", Get("Host: example.com:\r\n"), 200},
      {"ipv4", Get("Host: 127.0.0.1:80\r\n"), 200},
      {"ipv6", Get("Host: [::1]:80\r\n"), 200},
      {"ipvfuture", Get("Host: [v1.fe80::a+en1]\r\n"), 200},
      {"escaped and sub-delims", Get("Host: a%41b!$&'()*+,;=_~-.\r\n"), 200},
      {"empty host", Get("Host: \r\n"), 200},
      {"blank inside", Get("Host: a b\r\n"), 400},
      {"slash", Get("Host: a/b\r\n"), 400},
      {"user info", Get("Host: user@a\r\n"), 400},
      {"port not digits", Get("Host: a:b\r\n"), 400},
      {"two colons", Get("Host: a:1:2\r\n"), 400},
      {"bad escape", Get("Host: a%4g\r\n"), 400},
      {"ipv6 unclosed", Get("Host: [::1\r\n"), 400},
      {"ipv6 not an address", Get("Host: [::g]\r\n"), 400},
      {"ipv6 zone", Get("Host: [fe80::1%25eth0]\r\n"), 400},
      {"ipv6 junk after", Get("Host: [::1]x\r\n"), 400},
      {"control byte", Get("Host: a\x01\r\n"), 400},
      {"utf-8", Get("Host: \xc3\xa9.example\r\n"), 400},
      // RFC 9112 section 5.2: obs-fold is refused, whichever field it continues.
      {"folded host", Get("Host: a\r\n b\r\n"), 400},
      {"folded field with a tab", Get("Host: h\r\nX-A: b\r\n\tc\r\n"), 400},
      {"folded transfer-encoding",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       400},
      {"folded content-length",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 1\r\n\r\nx", 400},
      {"blank before the first field", "GET /api/user HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      // RFC 9112 section 2.2: empty lines before the request line are skipped.
      {"empty lines first", "\r\n\r\n" + Get("Host: h\r\n"), 200},
      {"bare lf first", "\n" + Get("Host: h\r\n"), 400},
      // RFC 9110 section 2.5: a later HTTP/1 minor version is served as HTTP/1.1.
      {"http/1.2", Get("Host: h\r\n", "HTTP/1.2"), 200},
      {"http/1.9", Get("Host: h\r\n", "HTTP/1.9"), 200},
      {"http/2.0", Get("Host: h\r\n", "HTTP/2.0"), 505},
      {"http/3.0", Get("Host: h\r\n", "HTTP/3.0"), 505},
      {"http/9.9 without host", Get("", "HTTP/9.9"), 505},
      {"http/0.9", Get("", "HTTP/0.9"), 400},
      {"target too long", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414},
      {"target long, head too large",
       "GET /" + std::string(30 * 1024, 'a') +
           " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40 * 1024, 'p') + "\r\n\r\n",
       431},
      // RFC 9112 section 6.1: codings before chunked are not undone here.
      {"gzip then chunked",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"identity then chunked",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked alone",
       "GET /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
      // Fields are counted as well as their bytes.
      {"100 fields", Get("Host: h\r\n" + Fields(99)), 200},
      {"101 fields", Get("Host: h\r\n" + Fields(100)), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Exchanged(server_.Port(), c.raw);
    ASSERT_TRUE(e.replied);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.version, 11u) << "the status line names HTTP/1.1";
    if (c.status == 200) {
      EXPECT_EQ(e.body, "{\"id\":\"12345\",\"name\":\"Test User\"}\n");
      EXPECT_EQ(e.next_status, 200) << "kept alive";
    } else {
      EXPECT_FALSE(e.keep_alive);
      EXPECT_TRUE(e.closed_after);
      EXPECT_EQ(e.body.back(), '\n');
    }
  }
}

TEST_F(FramingTest, Http10GetsAnHttp11StatusLine) {
  Exchange plain = Exchanged(server_.Port(), Get("", "HTTP/1.0"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.version, 11u);
  EXPECT_FALSE(plain.keep_alive) << "Connection: close";
  EXPECT_TRUE(plain.closed_after);
  Exchange kept = Exchanged(server_.Port(), Get("Connection: keep-alive\r\n", "HTTP/1.0"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.version, 11u);
  EXPECT_TRUE(kept.keep_alive);
  EXPECT_EQ(kept.next_status, 200);
}

// RFC 9112 section 9.6: once a request says close, the connection ends after its reply and no
// later request is served, wherever the option stands among the Connection fields.
TEST_F(FramingTest, CloseWinsWhereverItAppears) {
  struct Case {
    std::string name;
    std::string raw;
    bool kept;
  } cases[] = {
      {"1.0 keep-alive, close", Get("Connection: keep-alive, close\r\n", "HTTP/1.0"), false},
      {"1.0 close, keep-alive", Get("Connection: close, keep-alive\r\n", "HTTP/1.0"), false},
      {"1.0 on two lines", Get("Connection: keep-alive\r\nConnection: close\r\n", "HTTP/1.0"),
       false},
      {"1.0 close in capitals, blanks around",
       Get("Connection: Keep-Alive ,  CLOSE \r\n", "HTTP/1.0"), false},
      {"1.0 proxy-connection close",
       Get("Connection: keep-alive\r\nProxy-Connection: close\r\n", "HTTP/1.0"), false},
      {"1.1 on two lines", Get("Host: h\r\nConnection: keep-alive\r\nConnection: close\r\n"),
       false},
      {"1.1 after another option", Get("Host: h\r\nConnection: upgrade, close\r\n"), false},
      {"1.0 keep-alive among others", Get("Connection: x-a, Keep-Alive\r\n", "HTTP/1.0"), true},
      {"1.1 keep-alive", Get("Host: h\r\nConnection: keep-alive\r\n"), true},
      {"1.1 a word holding close", Get("Host: h\r\nConnection: closed, x-close\r\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Exchanged(server_.Port(), c.raw);
    ASSERT_TRUE(e.replied) << e.error;
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.keep_alive, c.kept);
    if (c.kept) {
      EXPECT_EQ(e.next_status, 200);
    } else {
      EXPECT_TRUE(e.closed_after) << "a second request was served";
    }
  }
}

// RFC 9110 section 10.1.1: a client that waits for "100 Continue" gets it, sends its body, and
// the request behind the body on the same connection is served too.
TEST_F(FramingTest, ExpectContinueGetsContinueAndKeepsTheConnection) {
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    int status;
  } cases[] = {
      {"length",
       "POST /api/user HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", 405},
      {"chunked",
       "PUT /api/user HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
    asio::write(socket, asio::buffer(c.head));
    std::string interim(25, '\0');
    pollfd p{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no 100 Continue";
    asio::read(socket, asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(c.body + Get("Host: h\r\n")));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> first, second;
    http::read(socket, buffer, first);
    EXPECT_EQ(first.result_int(), static_cast<unsigned>(c.status));
    EXPECT_TRUE(first.keep_alive());
    http::read(socket, buffer, second);
    EXPECT_EQ(second.result_int(), 200u) << "the pipelined request behind the body";
  }
  // Too large a body is refused before the client sends it: no 100 Continue then.
  Exchange over = Exchanged(server_.Port(),
                      "POST /api/user HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                      "Content-Length: 2000000\r\n\r\n");
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(over.closed_after);
}

const std::string kChunkedPost =
    "POST /api/user HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk-size line of `size` bytes, its CRLF included: "1;e=aaa...\r\n".
std::string ChunkLine(std::size_t size) {
  return "1;e=" + std::string(size - 6, 'a') + "\r\n";
}

// A trailer section of `size` bytes, its closing blank line included.
std::string Trailer(std::size_t size) {
  return "X-T: " + std::string(size - 9, 'a') + "\r\n\r\n";
}

std::string TrailerFields(int count) {
  return Fields(count) + "\r\n";
}

// RFC 9112 section 7.1: each piece of chunked framing is read as it comes and bounded on its own
// (a chunk-size line with its extensions 4 KiB, the trailer section the head's size and field
// limits), since only chunk data counts against the body limit. Trailer fields follow the head's
// field rules.
TEST_F(FramingTest, ChunkedFramingIsBoundedAndStrict) {
  struct Case {
    std::string name;
    std::string body;
    int status;  // 405 (the body read whole, then the next request) or a refusal and a close
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 405},
      {"extensions of every form", "5 ; a;b=c ;d = \"q \\\" t\";e\r\nhello\r\n0;z=\"\"\r\n\r\n",
       405},
      {"leading zeros and capitals", "0005\r\nhello\r\n00A\r\n0123456789\r\n000\r\n\r\n", 405},
      {"trailer fields", "0\r\nX-A: 1\r\nX-B:\r\nX-C: a\tb \xe9\r\n\r\n", 405},
      {"chunk-size line of 4 KiB", ChunkLine(4096) + "x\r\n0\r\n\r\n", 405},
      {"chunk-size line of 4 KiB and a byte", ChunkLine(4097) + "x\r\n0\r\n\r\n", 400},
      {"last chunk of 4 KiB", "0;e=" + std::string(4090, 'a') + "\r\n\r\n", 405},
      {"last chunk of 4 KiB and a byte", "0;e=" + std::string(4091, 'a') + "\r\n\r\n", 400},
      {"zeros past 4 KiB", std::string(4097, '0') + "\r\n\r\n", 400},
      {"trailer of 64 KiB", "0\r\n" + Trailer(65536), 405},
      {"trailer of 64 KiB and a byte", "0\r\n" + Trailer(65537), 400},
      {"100 trailer fields", "0\r\n" + TrailerFields(100), 405},
      {"101 trailer fields", "0\r\n" + TrailerFields(101), 400},
      {"size past 64 bits", "10000000000000000\r\n", 400},
      {"size past the body limit", "100001\r\n", 413},
      {"sizes adding up past the body limit",
       "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n", 413},
      {"bare lf after the size", "5\nhello\r\n0\r\n\r\n", 400},
      {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", 400},
      {"blank after an extension name", "5;a \r\nhello\r\n0\r\n\r\n", 400},
      {"no size", "\r\nhello\r\n0\r\n\r\n", 400},
      {"hex prefix", "0x5\r\nhello\r\n0\r\n\r\n", 400},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"junk after the size", "5g\r\nhello\r\n0\r\n\r\n", 400},
      {"empty extension", "5;\r\nhello\r\n0\r\n\r\n", 400},
      {"control byte in an extension", "5;a=\x01\r\nhello\r\n0\r\n\r\n", 400},
      {"quoted extension across the line end", "5;a=\"x\r\nhello\r\n0\r\n\r\n", 400},
      {"data longer than its size", "5\r\nhelloo\r\n0\r\n\r\n", 400},
      {"data ended by a bare lf", "5\r\nhello\n0\r\n\r\n", 400},
      {"folded trailer field", "0\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"trailer field without a colon", "0\r\nX-A\r\n\r\n", 400},
      {"blank before a trailer colon", "0\r\nX-A : 1\r\n\r\n", 400},
      {"trailer line ended by a bare lf", "0\r\nX-A: 1\n\r\n", 400},
      {"zero byte in a trailer value", std::string("0\r\nX-A: a\0b\r\n\r\n", 15), 400},
      {"bare lf closing the trailer", "0\r\nX-A: 1\r\n\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Exchanged(server_.Port(), kChunkedPost + c.body);
    ASSERT_TRUE(e.replied) << e.error;
    EXPECT_EQ(e.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(e.next_status, 200) << "the request behind the body";
    } else {
      EXPECT_FALSE(e.keep_alive);
      EXPECT_TRUE(e.closed_after);
    }
  }
}

// RFC 9112 section 7.1.2: a trailer field is not merged into the header section, and RFC 9110
// section 6.5.1 keeps authentication and connection control out of trailers. So a token in the
// trailer is no token at all, and a trailer's Connection closes nothing.
TEST(FramingTrailers, AreReadAndDropped) {
  constexpr std::string_view kKey = "framing-key";
  const Secret key(kKey);
  const std::string token =
      test::MintToken(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"a"})", kKey);
  Router router({
      {http::verb::get, "/api/user", GetUserHandler, Route::kFixed},
      Route::Chosen(
          http::verb::post, "/api/verify",
          [&key](const Request& r) -> const Response& { return VerifyTokenReply(r, key); }),
      Route::Chosen(http::verb::post, "/api/hash",
                    [&key](const Request& r) -> const Response& { return HashDataReply(r, key); }),
  });
  test::RunningServer server(router);
  struct Case {
    std::string name;
    std::string path;
    std::string head_fields;
    std::string trailer;
    int status;
    std::string body;
  } cases[] = {
      {"verify, token only in the trailer", "/api/verify", "", "Authorization: " + token, 401,
       "Missing token\n"},
      {"hash, token only in the trailer", "/api/hash", "", "Authorization: " + token, 401, ""},
      {"verify, bad token in the head, good in the trailer", "/api/verify", "Authorization: x\r\n",
       "Authorization: " + token, 401, "Invalid token\n"},
      {"hash, bad token in the head, good in the trailer", "/api/hash", "Authorization: x\r\n",
       "Authorization: " + token, 401, ""},
      {"verify, token in the head, junk in the trailer", "/api/verify",
       "Authorization: " + token + "\r\n", "Authorization: x", 200, "{\"status\":\"valid\"}\n"},
      {"hash, token in the head and the trailer", "/api/hash", "Authorization: " + token + "\r\n",
       "Authorization: " + token, 200, ""},
      {"hash, connection close in the trailer", "/api/hash", "Authorization: " + token + "\r\n",
       "Connection: close", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = "POST " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.head_fields +
                            "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n" + c.trailer +
                            "\r\n\r\n";
    Exchange e = Exchanged(server.Port(), raw);
    ASSERT_TRUE(e.replied) << e.error;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
    EXPECT_TRUE(e.keep_alive);
    EXPECT_EQ(e.next_status, 200);
  }
}

// This process's resident memory, in KiB.
long ResidentKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Chunked framing that never ends, sent as fast as the connection takes it: each form is refused
// at its bound and the connection closed after a bounded drain, and the server holds no more
// than a few buffers meanwhile.
TEST(FramingFlood, EndlessChunkFramingIsRefusedAtItsBound) {
  Router router({{http::verb::get, "/api/user", GetUserHandler, Route::kFixed}});
  test::RunningServer server(router);
  constexpr std::size_t kFlood = 64 << 20;  // sent unless the server refuses first
  struct Case {
    std::string name;
    std::string start;
    char filler;
  } cases[] = {
      {"chunk-size line", kChunkedPost + "0", '0'},
      {"chunk extension", kChunkedPost + "1;e=", 'a'},
      {"trailer section", kChunkedPost + "0\r\nX-T: ", 'a'},
  };
  const std::string block(64 * 1024, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string filler(block.size(), c.filler);
    int fd = test::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    // The reply is read while the flood goes on, before a close could reset the connection.
    std::atomic<bool> replied{false};
    std::string reply;
    std::thread reader([&] {
      char buffer[4096];
      pollfd p{fd, POLLIN, 0};
      while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
      replied = true;
    });
    const long before = ResidentKiB();
    long peak = before;
    std::size_t sent = 0;
    bool failed = ::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL) < 0;
    const auto give_up = Clock::now() + 10s;
    // Past the refusal the server drains a bounded amount and closes, which ends the flood.
    while (!failed && sent < kFlood && Clock::now() < give_up) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
      if (n > 0) sent += static_cast<std::size_t>(n);
      peak = std::max(peak, ResidentKiB());
    }
    reader.join();
    peak = std::max(peak, ResidentKiB());
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 40);
    EXPECT_LT(peak - before, 4 * 1024) << "resident memory grew with the flood";
    EXPECT_TRUE(failed) << "the connection took the whole flood";
    std::printf(
        "[ figures  ] %s: %zu KiB sent, refused with %.12s, resident memory %ld -> %ld KiB\n",
        c.name.c_str(), sent / 1024, reply.c_str(), before, peak);
  }
}

// Reads everything until the server's end; `reset` when the connection was reset instead.
std::string ReadToEnd(tcp::socket& socket, bool* reset) {
  std::string got;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
    if (ec) {
      *reset = ec != asio::error::eof;
      return got;
    }
  }
}

// The body's size in a whole reply: what follows the head, which must say it is this long.
std::size_t BodyOf(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? 0 : reply.size() - end - 4;
}

// A large reply after which the server closes, while the client has sent more: the server
// must not reset the connection and throw away what the client has not read yet.
TEST_F(FramingTest, ALargeReplyBeforeACloseArrivesWhole) {
  test::ScriptedUpstream upstream([](std::string_view) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n" +
           std::string(kBig, 'u');
  });
  FetchOptions fetch = test::AllowTestUpstream();
  fetch.max_bytes = kBig;
  Router router({{http::verb::get, "/big", BigReply},
                 {http::verb::get, "/api/data",
                  RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
                    return GetExternalDataHandler(r, fetch, &lease);
                  })}});
  test::RunningServer server(router);
  const std::string more = Get("Host: h\r\n");
  struct Case {
    std::string name;
    std::string raw;
  } cases[] = {
      {"connection close, then another request",
       "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + more},
      {"http/1.0, then more bytes", "GET /big HTTP/1.0\r\n\r\n" + more},
      {"relayed, connection close, then another request",
       "GET /api/data?url=" + upstream.Url("/") +
           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + more},
      {"refused, then a body that is not read",
       "GET /big HTTP/1.1\r\nHost: a b\r\n\r\n" + std::string(200 * 1024, 'z')},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
      asio::write(socket, asio::buffer(c.raw));
      // The server writes what the kernel takes and reaches its close while nothing is read.
      std::this_thread::sleep_for(300ms);
      bool reset = false;
      std::string reply = ReadToEnd(socket, &reset);
      EXPECT_FALSE(reset) << "reset after " << reply.size() << " bytes";
      if (c.raw.find("Host: a b") != std::string::npos) {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 40);
      } else {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 40);
        EXPECT_EQ(BodyOf(reply), kBig);
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
      }
    }
  }
}

// Clients that ask a silent upstream and then leave give their slots back at once, however they
// leave: even after sending more bytes, which must not end the watch for their going.
TEST(FramingRelay, ClientsThatLeaveGiveTheirSlotsBack) {
  // Connections to it are taken in by the kernel and never answered.
  asio::io_context upstream_io;
  tcp::acceptor silent(upstream_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url =
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  test::ScriptedUpstream answering([](std::string_view) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  FetchOptions fetch = test::AllowTestUpstream();
  Router router({{http::verb::get, "/api/data",
                  RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
                    return GetExternalDataHandler(r, fetch, &lease);
                  })}});
  ServerOptions options;
  options.relay.slots = 1;  // the one slot a leaving client must hand back
  test::RunningServer server(router, options);
  const Relay& relay = server.server().RelayState();
  const std::string ask =
      "GET /api/data?url=" + silent_url + " HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string after;  // sent once the fetch runs, before leaving
    bool half_close;
  } cases[] = {
      {"plain close", "", false},
      {"one more byte, then close", "x", false},
      {"a pipelined request, then close", "GET /api/data HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"one more byte, then half-close", "x", true},
      // Past what is kept for the next request, the rest is read and dropped, so that the end
      // of the stream behind it is seen.
      {"256 KiB more, then close", std::string(256 * 1024, 'x'), false},
      {"256 KiB more, then half-close", std::string(256 * 1024, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = test::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    for (int i = 0; i < 500 && relay.SlotsInUse() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay.SlotsInUse(), 1);
    std::this_thread::sleep_for(100ms);  // the fetch waits on the upstream
    if (!c.after.empty()) {
      // Sent as far as the server takes it within a second.
      std::size_t sent = 0;
      const auto stop = Clock::now() + 1s;
      while (sent < c.after.size() && Clock::now() < stop) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n =
            ::send(fd, c.after.data() + sent, c.after.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(sent, c.after.size()) << "the server stopped reading";
      std::this_thread::sleep_for(100ms);  // read by the server before the client goes
    }
    auto left = Clock::now();
    if (c.half_close) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    while (relay.SlotsInUse() > 0 && Clock::now() < left + 10s) std::this_thread::sleep_for(5ms);
    auto freed = Clock::now() - left;
    EXPECT_EQ(relay.SlotsInUse(), 0);
    EXPECT_LT(freed, 500ms) << "the slot stayed with a client that had left";
    std::printf("[ figures  ] %s: slot back after %.0f ms\n", c.name.c_str(),
                std::chrono::duration<double, std::milli>(freed).count());
    // The slot serves the next client.
    test::Reply next = test::Fetch(server.Port(), http::verb::get,
                                   "/api/data?url=" + answering.Url("/"));
    EXPECT_EQ(next.status, 200);
    if (c.half_close) ::close(fd);
  }
}

// A pipelined request read while its predecessor's relay ran is served after it, in order.
TEST(FramingRelay, BytesReadDuringARelayAreServedAfterIt) {
  test::ScriptedUpstream slow([](std::string_view) {
    std::this_thread::sleep_for(300ms);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
  });
  FetchOptions fetch = test::AllowTestUpstream();
  Router router({{http::verb::get, "/api/user", GetUserHandler, Route::kFixed},
                 {http::verb::get, "/api/data",
                  RelayHandler([&fetch](const Request& r, Relay::Lease& lease) {
                    return GetExternalDataHandler(r, fetch, &lease);
                  })}});
  test::RunningServer server(router);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  asio::write(socket, asio::buffer("GET /api/data?url=" + slow.Url("/") +
                                   " HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // Sent in two pieces while the fetch runs, the second after the first has been read.
  const std::string next = Get("Host: h\r\n");
  asio::write(socket, asio::buffer(next.substr(0, 10)));
  std::this_thread::sleep_for(50ms);
  asio::write(socket, asio::buffer(next.substr(10)));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> first, second;
  http::read(socket, buffer, first);
  http::read(socket, buffer, second);
  EXPECT_EQ(first.body(), "slow");
  EXPECT_EQ(second.body(), "{\"id\":\"12345\",\"name\":\"Test User\"}\n");

  // More than a head's worth sent while the fetch runs: what could not be kept was dropped, so
  // the relayed reply is the last one on the connection.
  tcp::socket flooding(io);
  flooding.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  std::string pipeline;
  while (pipeline.size() < 256 * 1024) pipeline += next;
  asio::write(flooding,
              asio::buffer("GET /api/data?url=" + slow.Url("/") + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(flooding, asio::buffer(pipeline), ec);
  });
  boost::beast::flat_buffer flood_buffer;
  http::response<http::string_body> relayed;
  boost::system::error_code ec;
  http::read(flooding, flood_buffer, relayed, ec);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(relayed.body(), "slow");
  EXPECT_FALSE(relayed.keep_alive());
  char byte;
  flooding.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "a request behind the dropped bytes was served";
}

}  // namespace
}  // namespace halvecrest
