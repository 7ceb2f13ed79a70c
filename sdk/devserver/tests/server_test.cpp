// The SDK against the server over loopback on a port the test picks.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "raw_http.hpp"
#include "server.hpp"

namespace {

using norve::devserver::Devserver;
using testsupport::BuildRequest;
using testsupport::RawExchange;

// Drives a running server over loopback, partly through the SDK client and partly with
// hand-written bytes for requests the client would not send. Each test that needs a server starts
// its own with these options on port 0 and then reads the real port back, so tests share neither a
// port nor stored assertions. Raw tests look at status lines, error codes and whether the
// connection closes; SDK tests look at decoded results, hashes and shares. Timing tests shorten
// the read time-out and put bounds on their own waiting, so a server that never closes makes them
// fail instead of hang.
norve::devserver::ServerOptions quiet() {
  norve::devserver::ServerOptions o;
  o.logRequests = false;
  o.threads = 2;
  return o;
}

// The tests bind port 0, which lets the system choose a free one, so the address can be built only
// from a server that already exists.
std::string baseURL(const Devserver& s) {
  return "http://127.0.0.1:" + std::to_string(s.port());
}

// Each call makes a new key, and the server counts agents by key, so two calls give two agents
// with no stored assertions behind them.
std::shared_ptr<const norve::Signer> newSigner() {
  auto s = norve::GenerateSigner();
  EXPECT_TRUE(s);
  return *s;
}

// Pins the hash the server returns to values kept in a data file. Any change to what is hashed, or
// to how it is encoded, shows up here even if client and server still agree with each other.
TEST(Server, StoredHashMatchesReference) {
  Devserver server("127.0.0.1", 0, quiet());
  std::ifstream in(DEVSERVER_TEST_DATA "/stored_hash.tsv");
  ASSERT_TRUE(in);
  // Counted so that an empty or shortened file cannot pass by running the loop body too few times.
  int rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    // Columns are seed, subject, predicate, text, confidence, source hash and expected hash. A
    // missing column has to stop the test here, because the code below indexes up to f[6].
    ASSERT_EQ(f.size(), 7u) << line;
    // The signer comes from the row's seed rather than a random key, so the same row gives the
    // same signed request in each run.
    auto signer = norve::SignerFromSeed(f[0]);
    ASSERT_TRUE(signer);
    auto client = norve::NewClient(baseURL(server), *signer);
    auto hash = client.Assert(norve::NewAssertion(f[1], f[2])
                                  .WithText(f[3])
                                  .WithConfidence(std::stod(f[4]))
                                  .WithSourceHash(f[5])
                                  .Build());
    ASSERT_TRUE(hash) << hash.error().text();
    EXPECT_EQ(*hash, f[6]) << line;
  }
  EXPECT_EQ(rows, 3);
}

// Whatever is stored can be asked for: the longest subject and predicate, in a script whose every
// byte goes out as "%XX", make a request line that still fits the header limit.
TEST(Server, LongestStoredPairCanBeQueried) {
  Devserver server("127.0.0.1", 0, quiet());
  auto client = norve::NewClient(baseURL(server), newSigner());
  // Each step adds one two-byte letter, so the subject stops at exactly 4096 bytes after 2048
  // letters. Escaped as "%XX" it takes 12288 bytes on the request line, and a predicate of 1024
  // bytes adds 3072 more. Raising either cap therefore also means checking the server's target and
  // header limits.
  std::string subject, predicate;
  while (subject.size() < norve::devserver::kMaxSubjectBytes) subject += "\xd0\x96";  // Ж
  while (predicate.size() < norve::devserver::kMaxPredicateBytes) predicate += "\xd0\x96";
  auto hash = client.Assert(norve::NewAssertion(subject, predicate)
                                .WithText("x")
                                .WithSourceHash(std::string(64, '1'))
                                .Build());
  ASSERT_TRUE(hash) << hash.error().text();
  // The query must find the pair under the same bytes that were stored, so this also checks that
  // escaping and unescaping undo each other at full length.
  auto result = client.Skeptic({subject, predicate});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Subject, subject);
  ASSERT_EQ(result->Claims.size(), 1u);
  EXPECT_EQ(result->Claims[0].RepresentativeHash, *hash);

  // One ASCII byte more makes 4097. The cap counts bytes, not letters: this subject has only 2049
  // letters.
  auto tooLong = client.Assert(norve::NewAssertion(subject + "x", predicate)
                                   .WithText("x")
                                   .WithSourceHash(std::string(64, '1'))
                                   .Build());
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(),
            "norve API error [400]: INVALID - subject must be at most 4096 bytes, got 4097");
}

TEST(Server, ListenAddresses) {
  // Every interface: one socket for IPv6 and IPv4 where the system has IPv6. Nothing is bound.
  auto every = norve::devserver::ListenAddresses("");
  ASSERT_TRUE(every);
  ASSERT_EQ(every->size(), 1u);
  EXPECT_TRUE((*every)[0] == "::" || (*every)[0] == "0.0.0.0") << (*every)[0];
  // A name means each of its addresses, IPv4 first.
  auto local = norve::devserver::ListenAddresses("localhost");
  ASSERT_TRUE(local && !local->empty());
  EXPECT_EQ((*local)[0], "127.0.0.1");
  for (const auto& a : *local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  auto literal = norve::devserver::ListenAddresses("127.0.0.1");
  // An address given as a literal comes back unchanged and alone, unlike a name, which may stand
  // for several.
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});
  // A name that cannot be looked up. Its first label is over DNS's 63 bytes, so the resolver
  // refuses it without sending a query: the test sends nothing off this machine.
  const std::string unknown = std::string(64, 'a') + ".invalid";
  // Only the start of the message is compared, since the text after "lookup " is the resolver's
  // own and may differ between systems.
  auto none = norve::devserver::ListenAddresses(unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text().rfind("listen tcp " + unknown + ": lookup ", 0), 0u)
      << none.error().text();
}

TEST(Server, RefusalsThroughTheSDK) {
  Devserver server("127.0.0.1", 0, quiet());
  auto signer = newSigner();
  auto client = norve::NewClient(baseURL(server), signer);
  // The assertion is built once and sent twice, so the second request repeats the first in each
  // field and has to be refused as a duplicate.
  auto a = norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build();
  ASSERT_TRUE(client.Assert(a));

  auto dup = client.Assert(a);
  ASSERT_FALSE(dup);
  // api() is checked for null before it is used: an error that is not an API reply has no status
  // or code to compare.
  ASSERT_NE(dup.error().api(), nullptr) << dup.error().text();
  EXPECT_EQ(dup.error().api()->StatusCode, 409);
  EXPECT_EQ(dup.error().api()->Code, "DUPLICATE");

  auto missing = client.Skeptic({"s", "other"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "norve API error [404]: NOT_FOUND - no assertions for this subject and predicate");
}

// Sends bytes exactly as written and checks the status, the error code and that a refusal ends the
// connection. After all the cases, the server must still hold nothing.
TEST(Server, RawRequestsOverTheWire) {
  auto options = quiet();
  Devserver server("127.0.0.1", 0, options);
  auto signer = newSigner();
  auto a = norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build();
  auto message = norve::CanonicalMessage(a);
  ASSERT_TRUE(message);
  // The signature is made while the subject is still "s". Changing the subject before this line
  // would give a valid signature for "t", and the case would no longer test tampering.
  a.Signatures = {signer->CreateSignature(*message)};
  a.Subject = "t";  // signed for "s"
  std::string tampered = *norve::ToJSON(a);
  // The 14 bytes of JSON around the filler put the body just over bodyLimit, whatever that limit
  // is set to.
  std::string oversized = "{\"subject\":\"" + std::string(options.bodyLimit, 'a') + "\"}";

  // An empty code marks a request that should succeed, which skips the error checks in the loop.
  // Limits are taken from options where a case has to sit just past one, so those cases follow a
  // changed default.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string code;
    // Written with the line break on both sides, so the whole line has to match: a reply with
    // "Allow: POST, GET" would not satisfy "\r\nAllow: POST\r\n".
    std::string header = "";  // a line the reply must have
  } cases[] = {
      {"tampered", BuildRequest("POST", "/v1/assert", signer->PublicKey(), tampered), 401,
       "BAD_SIGNATURE"},
      {"oversized", BuildRequest("POST", "/v1/assert", signer->PublicKey(), oversized), 413,
       "TOO_LARGE"},
      {"oversized chunked",
       "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, 'a') + "\r\n10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n",
       413, "TOO_LARGE"},
      {"huge header", "GET /v1/stats HTTP/1.1\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       431, "TOO_LARGE"},
      {"headers over the limit, each small",
       "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           [] {
             std::string many;
             // No line here is longer than 18 bytes, but the 2000 lines add up to 34890 bytes. The
             // case reaches the limit on the headers as a whole, not one on a single field.
             for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": abcdefgh\r\n";
             return many;
           }() +
           "\r\n",
       431, "TOO_LARGE"},
      {"long target",
       "GET /" + std::string(options.targetLimit, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "TOO_LARGE"},
      {"target longer than all headers may be",
       "GET /" + std::string(options.headerLimit + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "TOO_LARGE"},
      {"long target, sent in a header's place",
       "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: a " +
           std::string(options.headerLimit, 'a') + " b\r\n\r\n",
       431, "TOO_LARGE"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "BAD_REQUEST"},
      {"bad version", "GET /v1/stats HTTP/9\r\n\r\n", 400, "BAD_REQUEST"},
      {"bad length", "POST /v1/assert HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "BAD_REQUEST"},
      {"unknown method", "BREW /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       405, "METHOD_NOT_ALLOWED", "\r\nAllow: GET, HEAD\r\n"},
      {"GET of the assert endpoint",
       "GET /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405,
       "METHOD_NOT_ALLOWED", "\r\nAllow: POST\r\n"},
      // RFC 9112 3.2.2: an absolute target's host takes the place of Host's (its port is not
      // compared: a proxy in front may use another).
      {"absolute target",
       "GET http://localhost:1/v1/stats HTTP/1.1\r\nHost: rebind.example\r\nConnection: "
       "close\r\n\r\n",
       200, ""},
      {"absolute target, https and capitals",
       "GET HTTPS://LOCALHOST/v1/stats?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
       "close\r\n\r\n",
       200, ""},
      {"absolute target for another host",
       "GET http://rebind.example/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
       "close\r\n\r\n",
       421, "HOST_NOT_ALLOWED"},
      {"absolute target with user information",
       "GET http://u@127.0.0.1/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "BAD_REQUEST"},
      {"absolute target of another scheme",
       "GET ftp://127.0.0.1/v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "BAD_REQUEST"},
      {"target neither path nor URI", "GET v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "BAD_REQUEST"},
      // RFC 9112 3.2: a Host that is not one host (and port) is 400.
      {"Host with a space", "GET /v1/stats HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "BAD_REQUEST"},
      {"Host as a list", "GET /v1/stats HTTP/1.1\r\nHost: x, y\r\n\r\n", 400, "BAD_REQUEST"},
      {"Host with a path", "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n", 400,
       "BAD_REQUEST"},
      {"Host with a bad port", "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1:8o\r\n\r\n", 400,
       "BAD_REQUEST"},
      {"two Authorization headers",
       "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n",
       400, "BAD_REQUEST"},
      // Framing that Beast leaves to the server (RFC 9112): a body that cannot be delimited is
      // refused rather than read as the next request.
      {"transfer coding without chunked",
       "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       400, "BAD_REQUEST"},
      {"chunked, then another coding",
       "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, "
       "gzip\r\n\r\n0\r\n\r\n",
       400, "BAD_REQUEST"},
      {"no Host", "GET /v1/stats HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "BAD_REQUEST"},
      {"two Hosts", "GET /v1/stats HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "BAD_REQUEST"},
      {"HTTP/1.0 needs no Host", "GET /v1/stats HTTP/1.0\r\n\r\n", 200, ""},
  };
  // The cases that expect 200 send "Connection: close" or speak HTTP/1.0, so their connections end
  // after one reply. Most refusal cases leave that out, because closing is then the server's duty.
  // A new case that succeeds needs one of the two as well.
  for (const auto& c : cases) {
    auto reply = RawExchange(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.whole.substr(0, 300);
    if (!c.header.empty()) {
      EXPECT_NE(reply.whole.find(c.header), std::string::npos) << c.name << ": " << reply.whole;
    }
    if (!c.code.empty()) {
      // The search for a second status line starts at offset 1, to step over the reply's own at
      // offset 0. The gzip case puts a complete GET after its refused POST, so a server that went
      // on reading would be caught by a second reply.
      EXPECT_NE(reply.body.find("\"code\":\"" + c.code + "\""), std::string::npos)
          << c.name << ": " << reply.body;
      // A refused request closes the connection: nothing after it is answered.
      EXPECT_EQ(reply.whole.find("HTTP/1.1", 1), std::string::npos)
          << c.name << ": " << reply.whole;
    }
    EXPECT_NE(reply.whole.find("Content-Type: application/json"), std::string::npos) << c.name;
  }
  // No refused POST may leave a trace, neither an assertion nor an agent known from its header.
  auto stats = RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", ""));
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, R"({"assertions":0,"agents":0})");
}

// A client that asks "Expect: 100-continue" is told to go on before it sends the body, instead of
// waiting for its own time-out.
TEST(Server, ExpectContinueIsAnswered) {
  Devserver server("127.0.0.1", 0, quiet());
  int fd = testsupport::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // Without a bound, a server that ignores the Expect header would leave recv waiting for ever, as
  // the body is not sent until the interim reply has come. After 10 seconds recv returns -1 and
  // the assertion below fails.
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string head =
      "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The interim reply must stand alone in this read: the final one cannot be ready, since the two
  // announced body bytes are still unsent.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // An empty array is valid JSON but not an assertion, so the final reply is 400. That shows the
  // body was read after the interim reply.
  ASSERT_EQ(send(fd, "[]", 2, MSG_NOSIGNAL), 2);
  std::string rest;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_EQ(rest.rfind("HTTP/1.1 400 ", 0), 0u) << rest;
}

TEST(Server, SlowClientIsCutOff) {
  auto options = quiet();
  // Short enough that the steady trickle of bytes below outlasts it after about three of them.
  options.readTimeout = std::chrono::milliseconds(300);
  Devserver server("127.0.0.1", 0, options);
  int fd = testsupport::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // There is no blank line at the end, so the request never becomes complete. Once these 41 bytes
  // are used up the loop sends "X", which only lengthens an unfinished header.
  const std::string start = "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  // One header byte every 100 ms would keep a per-read timer alive forever.
  for (int i = 0; i < 100 && !closed; ++i) {
    // A failed send also means that the server has closed: after a reset the write may notice it
    // before the read does.
    if (send(fd, i < static_cast<int>(start.size()) ? &start[static_cast<std::size_t>(i)] : "X", 1,
             MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char c;
    // The read does not wait, so the pace stays at one byte per 100 ms. Zero means an orderly
    // close, EAGAIN or EWOULDBLOCK means still open with nothing to read, and other errors count
    // as closed. A byte of a reply does not end the loop, so the close itself has to be seen.
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
  }
  close(fd);
  EXPECT_TRUE(closed);
  // All 100 rounds take at least 10 seconds, so a time-out that restarts with each byte fails both
  // checks. The 5 seconds leave a slow machine much room over the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // The server goes on serving others.
  EXPECT_EQ(RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", "")).status, 200);
}

// The replies in one connection's bytes, split by their Content-Length, as (status, body). A reply
// to HEAD (`headAt` says which) has a Content-Length but no body.
std::vector<std::pair<int, std::string>> splitReplies(const std::string& whole,
                                                      const std::vector<bool>& headAt = {}) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (whole.compare(at, 9, "HTTP/1.1 ") == 0) {
    std::size_t end = whole.find("\r\n\r\n", at);
    // A head that was cut off ends the walk here. Its bytes then become the -1 entry below, so a
    // caller comparing counts or statuses notices them.
    if (end == std::string::npos) break;
    std::string head = whole.substr(at, end - at);
    std::size_t cl = head.find("Content-Length: ");
    // The number starts 16 characters on, after "Content-Length: ", and stoul stops at the line's
    // end. A reply without the field is taken to have no body.
    std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    // out.size() is the index of the reply now being read, so headAt lines up with the order of
    // the requests. Replies past its end are read as having a body.
    if (out.size() < headAt.size() && headAt[out.size()]) length = 0;
    out.emplace_back(std::stoi(head.substr(9, 3)), whole.substr(end + 4, length));
    // The next reply must begin exactly here. If a HEAD reply wrongly carried a body, its text
    // would stand at this place, fail the "HTTP/1.1 " test and come out as status -1.
    at = end + 4 + length;
  }
  if (at != whole.size()) out.emplace_back(-1, whole.substr(at));  // bytes that are no reply
  return out;
}

// Several requests go out on one connection, and the replies must come back in the same order.
TEST(Server, PipelinedAndHeadRequests) {
  Devserver server("127.0.0.1", 0, quiet());
  const std::string stats = "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Only the last request asks to close. The 404 and the 400 among the cases must leave the
  // connection usable, unlike the refusals for bad framing in RawRequestsOverTheWire.
  const std::string last = "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string none = R"({"assertions":0,"agents":0})";
  struct Reply {
    int status;
    std::string body;
  };
  // In the case with a POST, the next GET follows the two body bytes directly, so reading one byte
  // too many or too few would spoil it.
  struct Case {
    const char* name;
    std::string request;
    std::vector<bool> headAt;
    std::vector<Reply> replies;
  } cases[] = {
      {"three in one write",
       stats + "GET /v1/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + last,
       {},
       {{200, none},
        {404, R"({"error":"no such endpoint: /v1/nothing","code":"NOT_FOUND"})"},
        {200, none}}},
      {"a post between gets",
       stats + "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n[]" + last,
       {},
       {{200, none}, {400, "*"}, {200, none}}},
      {"head has no body",
       "HEAD /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + last,
       {true},
       {{200, ""}, {200, none}}},
  };
  for (const auto& c : cases) {
    auto got = splitReplies(RawExchange(server.port(), c.request).whole, c.headAt);
    // Stops on a wrong count, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.replies.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.replies[i].status) << c.name << " #" << i;
      if (c.replies[i].body == "*") {  // any error body
        EXPECT_NE(got[i].second.find("\"code\":"), std::string::npos) << c.name << " #" << i;
      } else {
        EXPECT_EQ(got[i].second, c.replies[i].body) << c.name << " #" << i;
      }
    }
  }
}

// The same time-out that cuts off a slow request must also end a connection that is waiting for
// its next one.
TEST(Server, IdleKeepAliveConnectionIsClosed) {
  auto options = quiet();
  options.readTimeout = std::chrono::milliseconds(300);
  Devserver server("127.0.0.1", 0, options);
  int fd = testsupport::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  timeval bound{10, 0};  // a connection never closed fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request = "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Taken before the first send, so the measured time includes the whole silent wait and cannot
  // come out shorter than the time-out.
  auto begin = std::chrono::steady_clock::now();
  std::string got;
  // Two requests keep it open; then silence closes it, after the reply has come.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  char buf[1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  auto lasted = std::chrono::steady_clock::now() - begin;
  close(fd);
  auto replies = splitReplies(got);
  // Exactly two entries also means that the close is silent: a time-out reply, or any stray bytes,
  // would add a third.
  ASSERT_EQ(replies.size(), 2u) << got;
  EXPECT_EQ(replies[1].first, 200);
  EXPECT_GE(lasted, options.readTimeout);
  // Matches the receive bound: if the server never closes, recv gives up after 10 seconds and the
  // loop ends, but this check fails.
  EXPECT_LT(lasted, std::chrono::seconds(10));
}

// Seeded cases: each row is (value, confidence, source class, lifecycle, agent); agents are fresh
// per case, so an agent's trust is n / (n + 1) for its n rows in the case (plus `extra`).
struct Row {
  const char* value;
  double confidence;
  const char* sourceClass;  // nullptr: absent
  const char* lifecycle;
  // An index into the clients of the case. Rows with the same number share a signer, so they add
  // to one agent's trust.
  int agent;
};
struct Expected {
  const char* value;
  // The value's weight over the sum of all weights. The expected shares put Observational and
  // Approved at 0.6 of Clinical and Approved, and Anecdotal and Proposed at 0.21. With equal trust
  // the seeded claims weigh 0.85, 0.45 and 0.126, so the first has 0.85 / 1.426 = 0.596073.
  double share;
  std::uint32_t count;
  std::size_t agents;
};
struct SeedCase {
  const char* name;
  std::vector<Row> rows;
  // Listing an agent twice adds two assertions. With {0, 0} agent 0 has three in all and a trust
  // of 3/4 against agent 1's 1/2, which gives shares of 0.6 and 0.4.
  std::vector<int> extra;  // agents that store one more assertion about another pair
  // A share of 0.826446 is "Agreed", but exactly 0.75 is still "Contested".
  const char* status;
  // The entropy of the shares divided by its maximum for that number of values. An even split of
  // two gives 1, a single value gives 0, and 0.75 against 0.25 gives 0.811278. With three values
  // the divisor is log2(3).
  double conflict;
  // Listed in the order the server must use: larger share first, and equal shares by value. In the
  // even split "b" is stored first but "a" leads.
  std::vector<Expected> claims;
};

TEST(Server, WeightsAndStatus) {
  Devserver server("127.0.0.1", 0, quiet());
  // When all weights are zero, the shares fall back to the number of assertions, so two against
  // one gives 2/3 and 1/3 instead of a division by zero.
  const SeedCase cases[] = {
      {"one value",
       {{"x", 0.9, "Clinical", "Approved", 0}, {"x", 0.2, "Anecdotal", "Proposed", 1}},
       {},
       "Unanimous",
       0.0,
       {{"x", 1.0, 2, 2}}},
      {"the seeded claims",
       {{"significant_loss", 0.85, "Clinical", "Approved", 0},
        {"minimal_loss", 0.75, "Observational", "Approved", 0},
        {"no_effect", 0.6, "Anecdotal", "Proposed", 0}},
       {},
       "Contested",
       0.807167,
       {{"significant_loss", 0.596073, 1, 1},
        {"minimal_loss", 0.315568, 1, 1},
        {"no_effect", 0.088359, 1, 1}}},
      {"strong majority",
       {{"a", 0.9, "Clinical", "Approved", 0}, {"b", 0.9, "Anecdotal", "Proposed", 1}},
       {},
       "Agreed",
       0.665770,
       {{"a", 0.826446, 1, 1}, {"b", 0.173554, 1, 1}}},
      {"exactly three quarters",
       {{"a", 1, "Clinical", "Approved", 0},
        {"a", 1, "Clinical", "Approved", 1},
        {"b", 1, "Clinical", "Approved", 2},
        {"a", 1, "Clinical", "Approved", 3}},
       {},
       "Contested",
       0.811278,
       {{"a", 0.75, 3, 3}, {"b", 0.25, 1, 1}}},
      {"even split",
       {{"b", 0.5, "Observational", "Approved", 0}, {"a", 0.5, "Observational", "Approved", 1}},
       {},
       "Contested",
       1.0,
       {{"a", 0.5, 1, 1}, {"b", 0.5, 1, 1}}},
      {"trust from a track record",
       {{"a", 1, "Clinical", "Approved", 0}, {"b", 1, "Clinical", "Approved", 1}},
       {0, 0},
       "Contested",
       0.970951,
       {{"a", 0.6, 1, 1}, {"b", 0.4, 1, 1}}},
      {"unknown class and no lifecycle",
       {{"a", 0.6, "Observational", "Approved", 0}, {"b", 1.0, "Blog", nullptr, 1}},
       {},
       "Contested",
       0.949452,
       {{"a", 0.631579, 1, 1}, {"b", 0.368421, 1, 1}}},  // 0.36 against 0.21
      {"no weight at all",
       {{"a", 0, "Clinical", "Approved", 0},
        {"b", 0, nullptr, nullptr, 1},
        {"a", 0, "Clinical", "Approved", 2}},
       {},
       "Contested",
       0.918296,
       {{"a", 2.0 / 3, 2, 2}, {"b", 1.0 / 3, 1, 1}}},
  };
  int caseNumber = 0;
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so each needs its own subject; otherwise rows of an earlier case
    // would count among its candidates.
    std::string subject = "case" + std::to_string(++caseNumber);
    std::vector<norve::Client> agents;
    auto agent = [&](int i) -> const norve::Client& {
      // Clients are made on first use, up to the index asked for. Growing the vector may move
      // them, so a returned reference should be used at once and not kept across another call.
      while (static_cast<int>(agents.size()) <= i)
        agents.push_back(norve::NewClient(baseURL(server), newSigner()));
      return agents[static_cast<std::size_t>(i)];
    };
    int row = 0;
    for (const Row& r : c.rows) {
      auto b = norve::NewAssertion(subject, "p")
                   .WithText(r.value)
                   .WithConfidence(r.confidence)
                   .WithSourceHash(std::string(63, 'a') + "0123456789"[row++ % 10]);
      // The builder is changed in place and its return value is dropped. Skipping the call for
      // nullptr leaves the field unset, which is what the rows without a class or lifecycle test.
      if (r.sourceClass) b.WithSourceClass(r.sourceClass);
      if (r.lifecycle) b.WithLifecycle(r.lifecycle);
      auto hash = agent(r.agent).Assert(b.Build());
      ASSERT_TRUE(hash) << hash.error().text();
    }
    for (int e : c.extra) {
      // Another predicate keeps these out of the pair being queried, and the running number gives
      // each its own text, so agent 0's second is not refused as a repeat. They are stored after
      // the rows yet still raise their weight, so trust is not fixed when a row is stored.
      auto hash = agent(e).Assert(norve::NewAssertion(subject, "elsewhere")
                                      .WithText("e" + std::to_string(row++))
                                      .WithSourceHash(std::string(64, 'e'))
                                      .Build());
      ASSERT_TRUE(hash) << hash.error().text();
    }
    auto result = agent(0).Skeptic({subject, "p"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Status, c.status);
    // The expected figures are rounded to six decimals, so a closer tolerance could reject a
    // correct result.
    EXPECT_NEAR(result->ConflictScore, c.conflict, 1e-6);
    EXPECT_EQ(result->CandidatesCount, static_cast<std::int64_t>(c.rows.size()));
    ASSERT_EQ(result->Claims.size(), c.claims.size());
    for (std::size_t i = 0; i < c.claims.size(); ++i) {
      const auto& got = result->Claims[i];
      EXPECT_EQ(got.Value, (norve::ObjectValue{"Text", c.claims[i].value})) << i;
      EXPECT_NEAR(got.WeightShare, c.claims[i].share, 1e-6) << i;
      EXPECT_EQ(got.AssertionCount, c.claims[i].count) << i;
      EXPECT_EQ(got.SupportingAgents.size(), c.claims[i].agents) << i;
      EXPECT_EQ(got.RepresentativeHash.size(), 64u);
    }
  }
}

TEST(Server, ConcurrentClientsAllCounted) {
  Devserver server("127.0.0.1", 0, quiet());
  // Eight clients, each with 25 assertions, run against a server set to two threads, so requests
  // from different agents overlap.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto client = norve::NewClient(baseURL(server), newSigner());
      for (int i = 0; i < kEach; ++i) {
        // (Appending rather than "p" + ... sidesteps a false -Wrestrict of g++ 12.)
        std::string predicate = "p", value = "v";
        predicate += std::to_string(i % 3);
        // t * kEach + i runs from 0 to 199 without a repeat, so no two assertions share a value.
        value += std::to_string(t * kEach + i);
        auto hash = client.Assert(norve::NewAssertion("s", predicate)
                                      .WithText(value)
                                      .WithSourceHash(std::string(64, 'c'))
                                      .Build());
        if (!hash) failures++;
        // The thread's first assertion, with i = 0, goes to "p0", so the pair exists before this
        // first query and a 404 would be a real failure.
        if (!client.Skeptic({"s", "p0"})) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Read after the joins, when all requests have been answered. A lost update would show as fewer
  // than 200 assertions or 8 agents.
  auto stats = RawExchange(server.port(), BuildRequest("GET", "/v1/stats", "", ""));
  EXPECT_EQ(stats.body, "{\"assertions\":" + std::to_string(kThreads * kEach) +
                            ",\"agents\":" + std::to_string(kThreads) + "}");
}

}  // namespace
