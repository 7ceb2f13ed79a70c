// The client's HTTP exchange against a real local server that scripts its replies: status and
// error bodies, broken and slow replies, cancellation, the time limit, TLS, URLs, headers, the
// skeptic query, the exact assert body and its signature, and many threads sharing one client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http.hpp"
#include "norve/norve.hpp"
#include "scripted_server.hpp"
#include "support.hpp"
#include "testing.hpp"

namespace {

using norve::test::kSourceHash;
using norve::test::TestSigner;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using norve::testing::Step;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The members are in the order subject, predicate, while the URL lists them the other way round,
// so this query goes out as predicate=muscle_effect&subject=Semaglutide. The proxy test compares
// against exactly that text.
const norve::SkepticQueryParams kQuery{"Semaglutide", "muscle_effect"};

// The good reply that many tests serve, tied to ExpectSkepticBodyRead field by field, so the two
// must change together. Its source object has no visual hash, which lets the reader check that an
// absent member stays unset. It must also stay longer than 40 bytes and shorter than 500, because
// the truncation cases send its first 40 bytes under a promised length of 500.
const std::string kSkepticBody =
    R"({"subject":"Semaglutide","predicate":"muscle_effect","status":"Contested",)"
    R"("conflict_score":0.5,"claims":[{"value":{"type":"Text","value":"no_effect"},)"
    R"("weight_share":0.5,"assertion_count":2,"representative_hash":"ab",)"
    R"("source":{"source_hash":"cd"},"supporting_agents":[{"agent_id":"ef","trust_score":0.9}]}],)"
    R"("candidates_count":2,"computed_at":1700000000,"lens_name":"default"})";

void ExpectSkepticBodyRead(const norve::SkepticResult& r) {
  EXPECT_EQ(r.Subject, "Semaglutide");
  EXPECT_EQ(r.Status, "Contested");
  // Exact comparison works here because 0.5 has an exact binary form; a value such as 0.1 would
  // tie the check to how the number was parsed.
  EXPECT_EQ(r.ConflictScore, 0.5);
  // The size is asserted before Claims[0] is touched, so an empty list ends this helper instead of
  // indexing past the end. An ASSERT leaves just the function it stands in, so the calling test
  // carries on after such a failure.
  ASSERT_EQ(r.Claims.size(), 1u);
  EXPECT_EQ(r.Claims[0].Value.Value, "no_effect");
  EXPECT_EQ(r.Claims[0].AssertionCount, 2u);
  EXPECT_FALSE(r.Claims[0].Source.VisualHash.has_value());
  EXPECT_EQ(r.ComputedAt, 1700000000u);
  EXPECT_EQ(r.LensName, "default");
}

// A wrapped error carries the prefix over its cause, and the cause stays reachable.
void ExpectWrapped(const norve::Error& e, const std::string& prefix) {
  EXPECT_EQ(e.kind(), norve::Error::Kind::Wrapped) << e.text();
  // With a start position of 0, rfind can match at index 0 or not at all, which makes this a
  // starts-with test that does not search the rest of the text.
  EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
  // The null check has to return before the next line dereferences the cause.
  ASSERT_NE(e.cause(), nullptr) << e.text();
  EXPECT_EQ(e.text(), prefix + e.cause()->text());
}

// The bitwise, reflected CRC-32 that a gzip trailer requires. The register starts as all ones and
// is inverted at the end, so empty input gives 0, and the nine bytes "123456789" give 0xcbf43926.
std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is a mask without a branch: a low bit of 1 wraps to all ones and applies the
    // polynomial, a low bit of 0 gives 0 and leaves a plain shift. Eight rounds use up the byte
    // that was just mixed in.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low bytes of v, least significant first, as gzip and deflate expect: 0x1234 with two
// bytes gives 0x34 then 0x12. At most four bytes may be asked for, since shifting a 32-bit value
// by 32 or more is undefined.
void AppendLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A gzip member holding `data` in one stored (uncompressed) deflate block.
std::string StoredGzip(std::string_view data) {
  // The explicit length of 10 is needed because the header contains zero bytes, at which a plain C
  // string would end. No flag bits are set, so the deflate data follows straight after these ten
  // bytes; the corrupt gzip case relies on that when it keeps just this header.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += '\x01';  // final block, stored
  const auto len = static_cast<std::uint32_t>(data.size());
  // A stored block gives its length in 16 bits and then the complement of that length, so data may
  // be at most 65535 bytes. Five bytes of data are announced as 05 00 fa ff.
  AppendLE(out, len, 2);
  AppendLE(out, ~len & 0xffff, 2);
  out += data;
  // The trailer describes the data before compression: its CRC first, then its length. A decoder
  // rejects the member if either one disagrees with what it unpacked.
  AppendLE(out, Crc32(data), 4);
  AppendLE(out, len, 4);
  return out;
}

// contentLength is what the header promises and need not match what is sent afterwards. Cases use
// the gap on purpose: Head(200, 500) followed by 40 bytes and a close looks like a body that was
// cut off.
std::string Head(int status, std::size_t contentLength) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// Replies: every scripted reply ends in a result or in exactly the error it should.

enum class Want { Result, API, Wrapped };

struct ReplyCase {
  const char* name;
  Reply reply;
  Want want;
  std::string text;  // API: the full text; Wrapped: the prefix
  struct {
    int StatusCode = 0;
    std::string Code, Message;
  } api{};  // API: what the error holds
};

const std::string kPage = "<html><body><h1>404 Not Found</h1></body></html>";
// The page is 6 + 1048576 + 7 = 1048589 bytes, so the kept text ends by reporting 1048589 - 65536
// = 983053 more bytes cut. These constants build on one another and are initialized in the order
// they stand, so kLargePage has to come before kLargePageKept.
const std::string kLargePage = "<html>" + std::string(1 << 20, 'x') + "</html>";
const std::string kLargePageKept = kLargePage.substr(0, 65536) + " ... (" +
                                   std::to_string(kLargePage.size() - 65536) + " more bytes cut)";
// The zero is appended as a char because a string literal would end there. What precedes it is a
// complete JSON object, so a reader that stopped at the zero would report success with status
// Agreed; the case demands a decoding error instead.
const std::string kNulAfterAgreed =
    std::string(R"({"status":"Agreed"})") + '\0' + R"({"status":"Contested"})";
// Read as a C string this would give code X and message bad. Read by its length it is not valid
// JSON, so the error must be UNKNOWN with the whole body, zero byte included, as its message.
const std::string kNulAfterError = std::string(R"({"error":"bad","code":"X"})") + '\0' + "<html>";
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// `body` in two chunks of chunked transfer coding.
Reply ChunkedReply(const std::string& body) {
  std::string out = kChunked;
  for (std::string_view part :
       {std::string_view(body).substr(0, 16), std::string_view(body).substr(16)}) {
    char size[16];
    // Chunk sizes are written in hexadecimal, so the first chunk of 16 bytes is announced as 10.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  // A chunk of size zero and a blank line end the body. Without them the reply would count as cut
  // part-way.
  return Reply::Raw(out + "0\r\n\r\n");
}

// The table runs through the stages of an exchange, and the prefix tells which one failed. Trouble
// before the final reply's headers are complete is "request failed", trouble while the body
// arrives is "failed to read response", and a complete body that is not a valid result is "failed
// to decode response". A reply with an error status becomes an API error instead.
std::vector<ReplyCase> ReplyCases() {
  const std::string gz = StoredGzip(kSkepticBody);
  // The API cases pin how an error body is read. Code and message are taken from the JSON when its
  // error member is non-empty; otherwise the code is UNKNOWN and the message is the body itself,
  // as with {"code":"X"} under status 500. An error without a code keeps an empty code, which is
  // why the 422 text has two spaces before the dash.
  return {
      {"json body", Reply::Http(200, kSkepticBody), Want::Result, ""},
      {"gzip body decoded", Reply::Http(200, gz, {{"Content-Encoding", "gzip"}}), Want::Result, ""},
      {"chunked body", ChunkedReply(kSkepticBody), Want::Result, ""},

      {"404 html page",
       Reply::Http(404, kPage, {{"Content-Type", "text/html"}}),
       Want::API,
       "norve API error [404]: UNKNOWN - " + kPage,
       {404, "UNKNOWN", kPage}},
      {"400 error body",
       Reply::Http(400, R"({"error":"bad","code":"INVALID"})"),
       Want::API,
       "norve API error [400]: INVALID - bad",
       {400, "INVALID", "bad"}},
      {"500 with only code",
       Reply::Http(500, R"({"code":"X"})"),
       Want::API,
       R"(norve API error [500]: UNKNOWN - {"code":"X"})",
       {500, "UNKNOWN", R"({"code":"X"})"}},
      {"400 with empty error",
       Reply::Http(400, R"({"error":"","code":"E"})"),
       Want::API,
       R"(norve API error [400]: UNKNOWN - {"error":"","code":"E"})",
       {400, "UNKNOWN", R"({"error":"","code":"E"})"}},
      {"422 error without code",
       Reply::Http(422, R"({"error":"bad"})"),
       Want::API,
       "norve API error [422]:  - bad",
       {422, "", "bad"}},
      // A large page is kept to its first 64 KiB, saying how much more there was.
      {"404 with a 1 MiB page",
       Reply::Http(404, kLargePage),
       Want::API,
       "norve API error [404]: UNKNOWN - " + kLargePageKept,
       {404, "UNKNOWN", kLargePageKept}},
      {"503 empty body",
       Reply::Http(503, ""),
       Want::API,
       "norve API error [503]: UNKNOWN - ",
       {503, "UNKNOWN", ""}},

      {"200 empty body", Reply::Http(200, ""), Want::Wrapped, "norve: failed to decode response: "},
      // The body is read by its length: a zero byte does not end it.
      {"200 body, a zero byte and another body", Reply::Http(200, kNulAfterAgreed), Want::Wrapped,
       "norve: failed to decode response: "},
      {"400 error body, a zero byte and a page",
       Reply::Http(400, kNulAfterError),
       Want::API,
       "norve API error [400]: UNKNOWN - " + kNulAfterError,
       {400, "UNKNOWN", kNulAfterError}},
      // Both operations read a result, so an empty 204 fails to decode just like an empty 200.
      {"204 no content", Reply::Raw("HTTP/1.1 204 No Content\r\n\r\n"), Want::Wrapped,
       "norve: failed to decode response: "},
      {"200 html page", Reply::Http(200, kPage), Want::Wrapped,
       "norve: failed to decode response: "},
      {"200 fractional count", Reply::Http(200, R"({"claims":[{"assertion_count":1.5}]})"),
       Want::Wrapped, "norve: failed to decode response: "},

      {"corrupt gzip body",
       Reply::Http(200, gz.substr(0, 10) + "\x07\xde\xad\xbe\xef", {{"Content-Encoding", "gzip"}}),
       Want::Wrapped, "norve: failed to read response: "},
      {"body shorter than content-length",
       {{Step::Send(Head(200, 500) + kSkepticBody.substr(0, 40)), Step::Close()}},
       Want::Wrapped,
       "norve: failed to read response: "},
      {"reset part-way through the body",
       {{Step::Send(Head(200, 500) + kSkepticBody.substr(0, 40)), Step::Delay(200ms),
         Step::Reset()}},
       Want::Wrapped,
       "norve: failed to read response: "},
      {"chunked body cut part-way",
       {{Step::Send(kChunked + "40\r\n" + kSkepticBody.substr(0, 20)), Step::Close()}},
       Want::Wrapped,
       "norve: failed to read response: "},

      {"closed before any reply", {{Step::Close()}}, Want::Wrapped, "norve: request failed: "},
      {"reset before any reply", {{Step::Reset()}}, Want::Wrapped, "norve: request failed: "},
      {"headers cut part-way",
       {{Step::Send("HTTP/1.1 200 OK\r\nContent-Le"), Step::Close()}},
       Want::Wrapped,
       "norve: request failed: "},
      {"headers without their blank line",
       {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), Step::Close()}},
       Want::Wrapped,
       "norve: request failed: "},
      // A redirect that cannot be followed leaves the exchange without a final reply.
      {"redirect to a closed port",
       Reply::Raw(
           "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"),
       Want::Wrapped, "norve: request failed: "},
      {"redirect to another scheme",
       Reply::Raw("HTTP/1.1 307 Temporary Redirect\r\nlocation: ftp://127.0.0.1/x\r\n"
                  "Content-Length: 0\r\n\r\n"),
       Want::Wrapped, "norve: request failed: "},
      {"invalid status line",
       {{Step::Send("NOT HTTP AT ALL\r\n\r\n"), Step::Close()}},
       Want::Wrapped,
       "norve: request failed: "},
  };
}

// Each case gets its own server and new clients, so neither a kept connection nor a leftover reply
// can reach the next case. The same reply is pushed twice, once for Skeptic and once for
// SkepticText, and the outcome of the first call decides what the second must give.
TEST(ClientReplies, EachReplyEndsInItsResultOrError) {
  for (const ReplyCase& c : ReplyCases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(c.reply);
    auto r = norve::NewClient(server.BaseURL(), TestSigner()).Skeptic(kQuery);
    // One request even when the connection was closed or reset, so the client does not quietly
    // retry a failed exchange.
    EXPECT_EQ(server.RequestCount(), 1u);
    switch (c.want) {
      case Want::Result:
        // ASSERT stands in the test body here, so a failure ends the whole loop and the remaining
        // cases do not run; the EXPECT checks let it continue.
        ASSERT_TRUE(r) << r.error().text();
        ExpectSkepticBodyRead(*r);
        break;
      case Want::API: {
        ASSERT_FALSE(r);
        const norve::Error& e = r.error();
        EXPECT_EQ(e.kind(), norve::Error::Kind::API);
        EXPECT_EQ(e.text(), c.text);
        ASSERT_NE(e.api(), nullptr);
        EXPECT_EQ(e.api()->StatusCode, c.api.StatusCode);
        EXPECT_EQ(e.api()->Code, c.api.Code);
        EXPECT_EQ(e.api()->Message, c.api.Message);
        // The APIError must form the same message by itself as the Error that carries it, so a
        // caller may log either one.
        EXPECT_EQ(e.api()->Error(), c.text);
        break;
      }
      case Want::Wrapped:
        ASSERT_FALSE(r);
        ExpectWrapped(r.error(), c.text);
        break;
    }
    // The reply's own text comes by the same rules: the body as read (decompressed, unchunked),
    // or exactly the same error.
    server.Push(c.reply);
    auto text = norve::NewClient(server.BaseURL(), TestSigner()).SkepticText(kQuery);
    // When decoding worked, the text must equal kSkepticBody for the gzip and chunked replies too,
    // which proves that the transfer form is gone by then. When it failed, the text call has to
    // fail as well, even for a body that arrived whole but could not be decoded.
    if (r) {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, kSkepticBody);
    } else {
      ASSERT_FALSE(text);
      // libcurl's own words name how long a connection attempt took, which differs run to run.
      const auto untimed = [](const std::string& t) {
        // Replaces a time such as " after 3 ms" by a fixed text, so two failed connection attempts
        // can be compared word for word.
        return std::regex_replace(t, std::regex(" after [0-9]+ ms"), " after N ms");
      };
      EXPECT_EQ(untimed(text.error().text()), untimed(r.error().text()));
      EXPECT_EQ(text.error().code(), r.error().code());
    }
  }
}

TEST(ClientReplies, SkepticTextKeepsWhatTheRecordsDoNotHold) {
  // A member this SDK does not know, and a number text the records would write otherwise.
  std::string body = kSkepticBody;
  // Position 1 is just inside the opening brace, so the body stays valid JSON. Rebuilding the text
  // from a parsed SkepticResult would drop x_future and could not restore the long number, so
  // equality shows that the received bytes are handed on.
  body.insert(1, R"("x_future":{"k":[1,2.50000000000000000000e0]},)");
  ScriptedServer server;
  server.Push(Reply::Http(200, body));
  auto text = norve::NewClient(server.BaseURL(), TestSigner()).SkepticText(kQuery);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, body);
}

TEST(ClientReplies, AssertConflictIsAnAPIErrorWithItsCode) {
  ScriptedServer server;
  server.Push(Reply::Http(409, R"({"error":"already stored","code":"DUPLICATE"})"));
  auto r =
      norve::NewClient(server.BaseURL(), TestSigner())
          .Assert(norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().api(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().api()->StatusCode, 409);
  EXPECT_EQ(r.error().api()->Code, "DUPLICATE");
  EXPECT_EQ(r.error().text(), "norve API error [409]: DUPLICATE - already stored");
  EXPECT_EQ(r.error().api()->Hash, "");
}

// A refusal that names the stored assertion gives its hash; the text stays as it was.
TEST(ClientReplies, AssertConflictNamesTheStoredHash) {
  ScriptedServer server;
  const std::string hash(64, 'c');
  server.Push(Reply::Http(
      409, R"({"error":"already stored","code":"DUPLICATE","hash":")" + hash + R"("})"));
  auto r =
      norve::NewClient(server.BaseURL(), TestSigner())
          .Assert(norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().api(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().api()->Hash, hash);
  EXPECT_EQ(r.error().text(), "norve API error [409]: DUPLICATE - already stored");
}

// ---------------------------------------------------------------------------------------------
// Slow replies: cancellation from another thread and the time limit.

struct SlowCase {
  const char* name;
  Reply reply;
  std::string prefix;
};

// The second case promises 100 bytes and sends one. The headers are then complete, which moves the
// expected error from the request stage to the reading stage.
std::vector<SlowCase> SlowCases() {
  return {
      {"no reply at all", {{Step::Hang()}}, "norve: request failed: "},
      {"headers, then the body never comes",
       {{Step::Send(Head(200, 100) + "{"), Step::Hang()}},
       "norve: failed to read response: "},
  };
}

// The test thread blocks inside Skeptic while a second thread waits for the request to reach the
// server and then asks for the stop. Waiting for the request makes sure that a running exchange is
// interrupted, not one that has yet to begin.
TEST(ClientCancel, StopFromAnotherThreadEndsTheExchangePromptly) {
  for (const SlowCase& c : SlowCases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(c.reply);
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    std::stop_source stop;
    std::atomic<Clock::rep> stoppedAt{0};
    std::thread canceller([&] {
      // ADD_FAILURE records the failure without leaving the lambda, so the stop is still requested
      // and the blocked call can end.
      if (!server.WaitForRequests(1, 10s)) ADD_FAILURE() << "the request never arrived";
      std::this_thread::sleep_for(50ms);  // let the client settle into its wait
      // The time is taken before the stop is requested. Taken afterwards, it could be later than
      // the moment the call returned and make the measured delay negative.
      stoppedAt = Clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    auto r = client.Skeptic(stop.get_token(), kQuery);
    auto returnedAt = Clock::now();
    // The join has to come before the first ASSERT: if one returned early with the thread still
    // joinable, its destructor would terminate the whole test program.
    canceller.join();
    ASSERT_FALSE(r);
    ExpectWrapped(r.error(), c.prefix);
    auto delay = returnedAt - Clock::time_point(Clock::duration(stoppedAt.load()));
    std::printf("[ %s ] returned %.1f ms after the stop\n", c.name,
                std::chrono::duration<double, std::milli>(delay).count());
    EXPECT_LT(delay, 5s);  // generous: the point is that it does not wait for the time limit

    // The client is still fit for use afterwards.
    server.Push(Reply::Http(200, kSkepticBody));
    auto next = client.Skeptic(kQuery);
    EXPECT_TRUE(next) << next.error().text();
  }
}

TEST(ClientCancel, AnAlreadyStoppedTokenFailsTheRequest) {
  ScriptedServer server;
  // The server would answer this request successfully, so the failure can come from nothing but
  // the token.
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  std::stop_source stop;
  stop.request_stop();
  auto r = norve::NewClient(server.BaseURL(), TestSigner()).Skeptic(stop.get_token(), kQuery);
  ASSERT_FALSE(r);
  ExpectWrapped(r.error(), "norve: request failed: ");
}

// A limit of 300 ms is tried on replies that stall and on one that keeps moving. A limit on idle
// time alone would pass the first two and miss the third, where a byte arrives every 50 ms.
TEST(ClientTimeout, TheLimitCoversTheWholeExchange) {
  std::vector<SlowCase> cases = SlowCases();
  // A body that trickles in one byte at a time never idles, yet must still hit the limit.
  Reply trickle{{Step::Send(Head(200, 100))}};
  // One hundred single bytes fill the promised length of 100, and 100 pauses of 50 ms stretch them
  // over 5 s. At the limit of 300 ms about six of them have arrived.
  for (int i = 0; i < 100; ++i) {
    trickle.steps.push_back(Step::Send(" "));
    trickle.steps.push_back(Step::Delay(50ms));
  }
  cases.push_back({"a body that trickles for 5 s", trickle, "norve: failed to read response: "});

  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(c.reply);
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{300ms});
    auto start = Clock::now();
    auto r = client.Skeptic(kQuery);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    ExpectWrapped(r.error(), c.prefix);
    // The lower bound rules out a call that failed at once for some other reason. The upper bound
    // lies below the 5 s that the trickled body needs, so a client that read it to the end would
    // fail here.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 4s);

    // A call that ran out of time must leave the client usable, so the next one on the same client
    // gets a good reply and has to succeed.
    server.Push(Reply::Http(200, kSkepticBody));
    auto next = client.Skeptic(kQuery);
    EXPECT_TRUE(next) << next.error().text();
  }
}

// ---------------------------------------------------------------------------------------------
// TLS, URLs, headers and the query.

size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Two clients ask the same server in turn, and its counters tell their attempts apart. The first
// completes a handshake and is served; the second may raise the number of connections but not the
// number of handshakes or requests.
TEST(ClientTLS, SelfSignedCertificateIsRefused) {
  ScriptedServer server(ScriptedServer::Transport::Tls);
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });

  // The server itself works: a client that skips verification is served.
  CURL* raw = curl_easy_init();
  std::string body;
  std::string url = server.BaseURL() + "/v1/skeptic?predicate=p&subject=s";
  curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(raw, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(raw), CURLE_OK);
  curl_easy_cleanup(raw);
  ASSERT_EQ(body, kSkepticBody);
  // Fixes the starting point for the checks below, where a handshake count still at 1 means that
  // the second client broke off during its own handshake.
  ASSERT_EQ(server.HandshakesCompleted(), 1u);

  auto r = norve::NewClient(server.BaseURL(), TestSigner()).Skeptic(kQuery);
  ASSERT_FALSE(r);
  ExpectWrapped(r.error(), "norve: request failed: ");
  EXPECT_GE(server.ConnectionsAccepted(), 2u);  // it did reach the server...
  EXPECT_EQ(server.HandshakesCompleted(), 1u);  // ...and refused the certificate
  EXPECT_EQ(server.RequestCount(), 1u);
}

// The path is simply joined to the base URL. A base that ends in a slash therefore gives a target
// with two slashes, and callers who do not want that must leave the slash out.
TEST(ClientURL, BaseURLIsUsedVerbatim) {
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  auto r = norve::NewClient(server.BaseURL() + "/", TestSigner()).Skeptic({"s", "p"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "//v1/skeptic?predicate=p&subject=s");
}

TEST(ClientURL, AnUnusableURLFailsBeforeAnyTraffic) {
  ScriptedServer server;
  const std::string port = std::to_string(server.Port());
  // Three of these URLs name the port of the running server. If the client guessed a missing
  // scheme or repaired the brackets, the call would arrive there and the connection count at the
  // end would not be 0.
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"no scheme", "127.0.0.1:" + port},
      {"empty", ""},
      {"empty scheme", "://127.0.0.1:" + port},
      {"unclosed bracket", "http://[127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // NewClient reports nothing about a bad URL. The error appears on each call instead, so both
    // operations are checked on the same client.
    auto client = norve::NewClient(c.url, TestSigner());
    auto q = client.Skeptic(kQuery);
    ASSERT_FALSE(q);
    ExpectWrapped(q.error(), "norve: failed to create request: ");
    auto a = client.Assert(
        norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build());
    ASSERT_FALSE(a);
    ExpectWrapped(a.error(), "norve: failed to create request: ");
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

TEST(ClientURL, ACredentialInTheURLNeverShowsInAnError) {
  const int refused = [] {
    ScriptedServer gone;
    return gone.Port();
  }();
  const std::string port = std::to_string(refused);
  const std::vector<std::string> urls = {
      "http://agent:s3cret@[127.0.0.1:" + port,  // does not parse
      "http://s3cret@[127.0.0.1:" + port,        // a token as the user name
      "http://agent:s3cret@127.0.0.1:" + port,   // parses; nothing listens
      "ftp://agent:s3cret@127.0.0.1:" + port,    // another scheme
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto client = norve::NewClient(url, TestSigner());
    auto q = client.Skeptic(kQuery);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text().find("s3cret"), std::string::npos) << q.error().text();
    auto a = client.AssertAsync(
        norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build());
    auto r = a.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(norve::detail::redactedURL("http://a:b@h:1/p?q@r"), "http://xxxxx@h:1/p?q@r");
  EXPECT_EQ(norve::detail::redactedURL("http://h:1/p?q@r"), "http://h:1/p?q@r");
  EXPECT_EQ(norve::detail::redactedURL("a:b@h"), "xxxxx@h");
}

// The signer is kept in a variable because its public key is compared with the header. The count
// of 1 matters as well: a header sent twice could still show the right value when it is looked up
// by name.
TEST(ClientHeaders, GetCarriesTheAgentIdAndNoContentType) {
  ScriptedServer server;
  server.Push(Reply::Http(200, kSkepticBody));
  auto signer = TestSigner();
  auto r = norve::NewClient(server.BaseURL(), signer).Skeptic(kQuery);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.HeaderCount("X-Agent-Id"), 1u);
  EXPECT_EQ(req.Header("X-Agent-Id"), signer->PublicKey());
  EXPECT_EQ(req.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(req.body, "");
}

TEST(ClientHeaders, PostCarriesJsonAndNoExpectContinue) {
  ScriptedServer server;
  server.Push(Reply::Http(200, R"({"hash":"h","status":"created"})"));
  auto signer = TestSigner();
  // Large enough that an HTTP client would normally ask for "100-continue" first.
  const std::string subject(2 << 20, 's');
  auto r =
      norve::NewClient(server.BaseURL(), signer)
          .Assert(
              norve::NewAssertion(subject, "p").WithText("t").WithSourceHash(kSourceHash).Build());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/assert");
  EXPECT_EQ(req.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Agent-Id"), signer->PublicKey());
  EXPECT_EQ(req.Header("Expect"), std::nullopt);
  EXPECT_EQ(req.Header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  // Comparing the start of the body, the full subject included, shows that the large text arrived
  // unchanged and that the subject is the first member.
  EXPECT_EQ(req.body.rfind(R"({"subject":")" + subject + R"(","predicate":"p",)", 0), 0u);
}

// The parameters are sent in alphabetical order, predicate first, and stay in the URL even when
// empty. A space becomes a plus sign, letters, digits and - _ . ~ pass unchanged, and other bytes
// become a percent sign with upper-case hex, so the two UTF-8 bytes of an accented e give %C3%A9.
TEST(ClientSkeptic, EncodesTheQueryExactly) {
  const struct {
    norve::SkepticQueryParams params;
    const char* target;
  } cases[] = {
      {{"Semaglutide", "muscle_effect"}, "/v1/skeptic?predicate=muscle_effect&subject=Semaglutide"},
      {{"a b&c", "p"}, "/v1/skeptic?predicate=p&subject=a+b%26c"},
      {{"", ""}, "/v1/skeptic?predicate=&subject="},
      {{"AZaz09-_.~", "x=y+z"}, "/v1/skeptic?predicate=x%3Dy%2Bz&subject=AZaz09-_.~"},
      {{"\xc3\xa9/*?#%", "\t\n"}, "/v1/skeptic?predicate=%09%0A&subject=%C3%A9%2F%2A%3F%23%25"},
  };
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The cases share one server, so its count is read before each call and must grow by exactly
    // one. That makes the last recorded request the one this case sent.
    std::size_t before = server.RequestCount();
    auto r = client.Skeptic(c.params);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(server.RequestCount(), before + 1);
    EXPECT_EQ(server.Requests().back().target, c.target);
  }
}

// ---------------------------------------------------------------------------------------------
// Assert: the exact body, and a signature that verifies over an independently computed digest.

std::string Unhex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                           hex.size(), nullptr, &len, nullptr),
            0);
  out.resize(len);
  return out;
}

// The expected body is head, then the signature list, then tail, with the commas on either side of
// the list belonging to head and tail. The signature and the time differ from run to run, so they
// are not stored here but checked by their form. The two JSON members are the texts that enter the
// digest.
struct BodyCase {
  const char* name;
  norve::Assertion assertion;
  std::string head;        // the body up to the signature list
  std::string tail;        // the body after it
  std::string objectJSON;  // the object as it enters the signed digest
  std::string confidenceJSON;
};

std::vector<BodyCase> BodyCases() {
  std::vector<BodyCase> cases;
  // Optional members that were never set do not appear at all: the tail holds the source hash and
  // nothing more.
  cases.push_back({"text object, only the required members",
                   norve::NewAssertion("Semaglutide", "muscle_effect")
                       .WithText("no_effect")
                       .WithConfidence(0.85)
                       .WithSourceHash(kSourceHash)
                       .Build(),
                   R"({"subject":"Semaglutide","predicate":"muscle_effect",)"
                   R"("object":{"type":"Text","value":"no_effect"},"confidence":0.85,)",
                   R"(,"source_hash":")" + kSourceHash + R"("})",
                   R"({"type":"Text","value":"no_effect"})", "0.85"});

  // No confidence is set here, so the expected 1 is the builder's default, written without a
  // decimal point.
  norve::Assertion full = norve::NewAssertion("Semaglutide", "dose")
                              .WithLifecycle("Approved")
                              .WithSourceClass("Clinical")
                              .WithSourceHash(kSourceHash)
                              .Build();
  // The keys are given as weekly, mg, count, tags and must come out sorted as count, mg, tags,
  // weekly. The order matters because the same text is signed, and another order would give
  // another digest.
  full.Object = {"Dose", {{"weekly", true}, {"mg", 2.4}, {"count", 3}, {"tags", {"a", "b"}}}};
  full.ParentHash = std::string(64, 'a');
  full.VisualHash = "0011223344556677";
  full.Epoch = std::string(64, 'e');
  // These are floats and must be written as the shortest text that reads back as the same float:
  // 0.1f appears as 0.1, not with the extra digits it would show after widening to double.
  full.Vector = {0.5f, -1.25f, 0.1f};
  cases.push_back(
      {"map object and every optional member", full,
       R"({"subject":"Semaglutide","predicate":"dose","object":{"type":"Dose",)"
       R"("value":{"count":3,"mg":2.4,"tags":["a","b"],"weekly":true}},"confidence":1,)",
       R"(,"parent_hash":")" + std::string(64, 'a') + R"(","source_hash":")" + kSourceHash +
           R"(","source_class":"Clinical","visual_hash":"0011223344556677",)"
           R"("epoch":")" +
           std::string(64, 'e') + R"(","lifecycle":"Approved","vector":[0.5,-1.25,0.1]})",
       R"({"type":"Dose","value":{"count":3,"mg":2.4,"tags":["a","b"],"weekly":true}})", "1"});

  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  cases.push_back(
      {"escapes, non-ASCII subject, upper-case hex, empty present text",
       norve::NewAssertion("S\xc3\xa9maglutide <x>", "effect\n")
           .WithText("a<b>&c \"q\"")
           .WithConfidence(0)
           .WithSourceClass("")
           .WithSourceHash(upper)
           .Build(),
       "{\"subject\":\"S\xc3\xa9maglutide \\u003cx\\u003e\",\"predicate\":\"effect\\n\","
       R"("object":{"type":"Text","value":"a\u003cb\u003e\u0026c \"q\""},"confidence":0,)",
       R"(,"source_hash":")" + upper + R"(","source_class":""})",
       R"({"type":"Text","value":"a\u003cb\u003e\u0026c \"q\""})", "0"});

  // The same assertion as the first case, but with three signatures already in it. Since the
  // expected texts are those of the first case, the body must carry one new signature and no trace
  // of the old ones.
  norve::Assertion presigned = cases[0].assertion;
  presigned.Signatures = {{std::string(64, '1'), std::string(128, '2'), 1},
                          {std::string(64, '3'), std::string(128, '4'), 2},
                          {std::string(64, '5'), std::string(128, '6'), 3}};
  // The new entry is complete, with its own copies of the strings, before push_back can move the
  // vector's storage, so reading from cases[0] in the argument list is fine.
  cases.push_back({"three caller-supplied signatures are replaced by one", presigned, cases[0].head,
                   cases[0].tail, cases[0].objectJSON, cases[0].confidenceJSON});
  return cases;
}

// Takes each sent body apart from left to right and then rebuilds the signed message from the
// case's own texts. The signature is checked with libsodium directly, so a mistake that the client
// made both in writing and in signing would still show.
TEST(ClientAssert, SendsTheExactBodyWithAVerifiableSignature) {
  // libsodium must be initialized before its other functions are used. It returns 0 the first time
  // and 1 when that was already done, so a negative value is the failure.
  ASSERT_GE(sodium_init(), 0);
  ScriptedServer server;
  server.SetResponder(
      [](const auto&) { return Reply::Http(201, R"({"hash":"h-1","status":"created"})"); });
  auto signer = TestSigner();
  auto client = norve::NewClient(server.BaseURL(), signer);
  const std::string agent = signer->PublicKey();

  for (const BodyCase& c : BodyCases()) {
    SCOPED_TRACE(c.name);
    std::size_t before = server.RequestCount();
    // Both times are cut to whole seconds, like the timestamp in the body. The bounds below are
    // therefore inclusive, and from and to may well be the same number.
    auto from = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    auto r = client.Assert(c.assertion);
    auto to = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "h-1");
    ASSERT_EQ(server.RequestCount(), before + 1);
    const std::string body = server.Requests().back().body;

    // head, one signature entry, tail: nothing else.
    const std::string entryStart = R"("signatures":[{"agent_id":")" + agent + R"(","signature":")";
    // This assert also proves that the body is at least this long. Without it, the substr call at
    // position at below could throw on a short body.
    ASSERT_EQ(body.substr(0, c.head.size() + entryStart.size()), c.head + entryStart) << body;
    std::size_t at = c.head.size() + entryStart.size();
    // A signature of 64 bytes takes 128 hex digits. The check that follows accepts lower-case
    // digits only, and a signature that was shorter would fail there because the closing quote is
    // not a digit.
    const std::string signature = body.substr(at, 128);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos) << body;
    at += 128;
    const std::string stamp = R"(","timestamp":)";
    ASSERT_EQ(body.substr(at, stamp.size()), stamp) << body;
    at += stamp.size();
    std::size_t digitsEnd = body.find_first_not_of("0123456789", at);
    ASSERT_NE(digitsEnd, std::string::npos);
    const std::uint64_t timestamp = std::stoull(body.substr(at, digitsEnd - at));
    EXPECT_GE(timestamp, from);
    EXPECT_LE(timestamp, to);
    // The rest of the body, from the last digit of the time to the end, is compared in one piece,
    // so neither a second signature nor an unknown member can slip in.
    EXPECT_EQ(body.substr(digitsEnd), "}]" + c.tail) << body;

    // The signed digest, rebuilt from the parts of the message.
    const norve::Assertion& a = c.assertion;
    // Five parts are joined with a zero byte between them. The zero has to be a char, because
    // adding the literal "\0" would add nothing. Subject and predicate enter as plain text without
    // JSON escapes, object and confidence as JSON, and the source hash as its 32 decoded bytes.
    std::string message = a.Subject + '\0' + a.Predicate + '\0' + c.objectJSON + '\0' +
                          c.confidenceJSON + '\0' + Unhex(a.SourceHash);
    unsigned char digest[32];
    // With no key and a 32-byte output this is plain BLAKE2b-256. The signature is made over this
    // digest and not over the message, so the digest is what goes into the verification.
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    const std::string sig = Unhex(signature);
    const std::string pk = Unhex(agent);
    // The verify function takes bare pointers for signature and key and reads a fixed number of
    // bytes from each, so both sizes must be right before the call.
    ASSERT_EQ(sig.size(), crypto_sign_BYTES);
    ASSERT_EQ(pk.size(), crypto_sign_PUBLICKEYBYTES);
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                          digest, sizeof digest,
                                          reinterpret_cast<const unsigned char*>(pk.data())),
              0)
        << "the signature does not verify over the independently computed digest";
  }
}

TEST(ClientAssert, NothingIsSentWhenTheAssertionIsRefused) {
  // This is a builder, not a finished assertion. Each case starts from a copy of it, so one case's
  // bad value does not leak into another.
  const auto good = norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash);
  norve::Assertion nanConfidence = good.Build();
  // NaN is not reported as out of range. The expected text shows it getting as far as signing,
  // where it fails because JSON has no way to write it; the infinite object value ends the same
  // way.
  nanConfidence.Confidence = std::numeric_limits<double>::quiet_NaN();
  norve::Assertion nanObject = good.Build();
  nanObject.Object.Value = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    norve::Assertion assertion;
    std::shared_ptr<const norve::Signer> signer;
    std::string text;   // full text, or prefix of a wrapped error
    const char* field;  // the ValidationError's field, or null when not a validation error
  } cases[] = {
      {"confidence above 1", norve::AssertionBuilder(good).WithConfidence(1.5).Build(),
       TestSigner(),
       "norve validation error: confidence - must be between 0.0 and 1.0, got 1.500000",
       "confidence"},
      {"no object", norve::NewAssertion("s", "p").WithSourceHash(kSourceHash).Build(), TestSigner(),
       "norve validation error: object - object value must be set", "object"},
      {"short source hash",
       norve::AssertionBuilder(good).WithSourceHash(std::string(63, 'a')).Build(), TestSigner(),
       "norve validation error: source_hash - must be 64 hex characters (32 bytes), got 63",
       "source_hash"},
      {"subject not UTF-8",
       norve::NewAssertion("\xff", "p").WithText("t").WithSourceHash(kSourceHash).Build(),
       TestSigner(), "norve validation error: subject - must be valid UTF-8", "subject"},
      {"NaN confidence", nanConfidence, TestSigner(),
       "norve: failed to sign assertion: norve: failed to serialize confidence: ", nullptr},
      {"infinite object value", nanObject, TestSigner(),
       "norve: failed to sign assertion: norve: failed to serialize object: ", nullptr},
      {"no signer", good.Build(), nullptr, "norve: client has no signer", nullptr},
  };
  ScriptedServer server;
  server.SetResponder(
      [](const auto&) { return Reply::Http(201, R"({"hash":"h","status":"ok"})"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = norve::NewClient(server.BaseURL(), c.signer).Assert(c.assertion);
    ASSERT_FALSE(r);
    // A validation error must match in full and name its field. The others are compared by their
    // start, since the end of a serialization error comes from further down.
    if (c.field != nullptr) {
      EXPECT_EQ(r.error().kind(), norve::Error::Kind::Validation);
      ASSERT_NE(r.error().validation(), nullptr);
      EXPECT_EQ(r.error().validation()->Field, c.field);
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    }
  }
  // The signer-less client cannot ask a question either.
  auto q = norve::NewClient(server.BaseURL(), nullptr).Skeptic(kQuery);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "norve: client has no signer");
  // One server was offered to all these clients, so a count of 0 proves that each refusal came
  // before a connection was opened.
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Redirects: followed only when they keep the method and the body.

std::string RedirectTo(int status, const std::string& location, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " R\r\nLocation: " + location +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ClientRedirects, FollowedOnlyWhenTheyKeepMethodAndBody) {
  const auto assertion =
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build();
  const std::string created = R"({"hash":"stored","status":"created"})";
  // A redirect that is not followed becomes the final reply and is not an API error: its body is
  // decoded like any other. That is why a POST 303 whose body is a valid reply succeeds, while an
  // empty or HTML body gives a decoding error.
  const struct {
    const char* name;
    bool post;
    int status;
    bool emptyLocation;
    std::string body;  // of the redirect reply itself
    bool followed;
    std::string want;  // empty: success; otherwise the error's prefix
  } cases[] = {
      {"GET 301", false, 301, false, "", true, ""},
      {"GET 302", false, 302, false, "", true, ""},
      {"GET 303", false, 303, false, "", true, ""},
      {"GET 307", false, 307, false, "", true, ""},
      {"GET 308", false, 308, false, "", true, ""},
      {"POST 307", true, 307, false, "", true, ""},
      {"POST 308", true, 308, false, "", true, ""},
      // A POST turned into a GET without its body would store nothing: the 3xx is the reply.
      {"POST 301", true, 301, false, "moved", false, "norve: failed to decode response: "},
      {"POST 302", true, 302, false, "", false, "norve: failed to decode response: "},
      {"POST 303", true, 303, false, "<html>see other</html>", false,
       "norve: failed to decode response: "},
      {"POST 303 whose body is a reply", true, 303, false, created, false, ""},
      {"GET 300", false, 300, false, "", false, "norve: failed to decode response: "},
      {"GET 304", false, 304, false, "", false, "norve: failed to decode response: "},
      {"GET 302 without a location", false, 302, true, kSkepticBody, false, ""},
      {"POST 307 without a location", true, 307, true, "", false,
       "norve: failed to decode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer origin;
    ScriptedServer other;  // another host: another port
    other.SetResponder([](const norve::testing::RecordedRequest& req) {
      return req.method == "POST" ? Reply::Http(201, R"({"hash":"stored","status":"created"})")
                                  : Reply::Http(200, kSkepticBody);
    });
    const std::string location = c.emptyLocation ? "" : other.BaseURL() + "/elsewhere?x=1";
    origin.Push(Reply::Raw(RedirectTo(c.status, location, c.body)));
    auto client = norve::NewClient(origin.BaseURL(), TestSigner());

    // The two operations return different result types, so the error is moved into one optional
    // and the checks below can serve both.
    std::optional<norve::Error> error;
    if (c.post) {
      auto r = client.Assert(assertion);
      if (r) {
        EXPECT_EQ(*r, "stored");
      } else {
        error = r.error();
      }
    } else {
      auto r = client.Skeptic(kQuery);
      if (r) {
        ExpectSkepticBodyRead(*r);
      } else {
        error = r.error();
      }
    }
    if (c.want.empty()) {
      EXPECT_FALSE(error) << error->text();
    } else {
      ASSERT_TRUE(error);
      ExpectWrapped(*error, c.want);
    }
    // The count is what proves a redirect was followed or not. The result cannot, because the
    // redirect's own body and the other server may both answer with the hash "stored".
    ASSERT_EQ(other.RequestCount(), c.followed ? 1u : 0u);
    if (c.followed) {
      const auto sent = origin.Requests().at(0);
      const auto again = other.Requests().at(0);
      EXPECT_EQ(again.method, sent.method);
      EXPECT_EQ(again.target, "/elsewhere?x=1");
      // The body is compared byte for byte, signature and timestamp included, so a followed POST
      // sends the first body again and is not signed anew.
      EXPECT_EQ(again.body, sent.body);
      EXPECT_EQ(again.Header("X-Agent-Id"), sent.Header("X-Agent-Id"));
    }
  }
}

// A transfer keeps the URL it was last given; after a redirect that is the other host's.
TEST(ClientRedirects, TheNextCallGoesToTheClientsOwnURLAgain) {
  const auto assertion =
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build();
  ScriptedServer origin;
  ScriptedServer other;
  other.SetResponder([](const norve::testing::RecordedRequest&) {
    return Reply::Http(201, R"({"hash":"moved","status":"created"})");
  });
  // The queued replies are used in order, one per call: the redirect leads to "moved" from the
  // other server, and the next two calls get "home" and "home again" from this one.
  origin.Push(Reply::Raw(RedirectTo(307, other.BaseURL() + "/v1/assert")));
  origin.Push(Reply::Http(201, R"({"hash":"home","status":"created"})"));
  origin.Push(Reply::Http(201, R"({"hash":"home again","status":"created"})"));
  auto client = norve::NewClient(origin.BaseURL(), TestSigner());
  for (const char* want : {"moved", "home", "home again"}) {
    auto r = client.Assert(assertion);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(origin.RequestCount(), 3u);
  EXPECT_EQ(other.RequestCount(), 1u);
}

TEST(ClientRedirects, AtMostTenAreFollowed) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    ScriptedServer server;
    std::atomic<int> seen{0};
    const std::string base = server.BaseURL();
    server.SetResponder([&](const norve::testing::RecordedRequest&) {
      // Requests are counted from 1. With 10 hops, requests 1 to 10 are redirected and the 11th is
      // answered. With 11 hops the 11th is redirected too, and the client stops there, so both
      // runs end at 11 requests.
      int n = ++seen;
      if (n <= hops) return Reply::Raw(RedirectTo(307, base + "/hop" + std::to_string(n)));
      return Reply::Http(200, kSkepticBody);
    });
    auto r = norve::NewClient(base, TestSigner()).Skeptic(kQuery);
    if (hops == 10) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(server.RequestCount(), 11u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "norve: request failed: stopped after 10 redirects");
      EXPECT_EQ(server.RequestCount(), 11u);
    }
  }
}

// Tests the decision by itself, without a network. GET follows 301, 302, 303, 307 and 308, POST
// follows 307 and 308, and a missing or empty location is never followed. Going from https to http
// is an error, and the scheme is compared without regard to case.
TEST(ClientRedirects, TheRuleForEachStatusMethodAndScheme) {
  const std::string https = "https://a.example/v1/assert";
  const std::string http = "http://a.example/v1/assert";
  const struct {
    long status;
    bool isGet;
    std::string from;
    const char* location;
    const char* want;  // the next URL, "" for a final reply, or "!" plus the error
  } cases[] = {
      {307, false, https, "https://b.example/x", "https://b.example/x"},
      {308, true, http, "https://b.example/x", "https://b.example/x"},
      {302, true, http, "http://b.example/x", "http://b.example/x"},
      {303, false, http, "http://b.example/x", ""},
      {301, false, https, "https://b.example/x", ""},
      {305, true, http, "http://b.example/x", ""},
      {200, true, http, "http://b.example/x", ""},
      {307, true, http, nullptr, ""},
      {307, true, http, "", ""},
      {307, false, https, "http://b.example/x",
       "!refused a redirect from https to http://b.example/x"},
      {301, true, https, "HTTP://b.example/x",
       "!refused a redirect from https to HTTP://b.example/x"},
      {302, true, "HTTPS://a.example/", "https://b.example/", "https://b.example/"},
      // Not followed at all, so not refused either.
      {303, false, https, "http://b.example/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.from + " -> " +
                 (c.location ? c.location : "(none)"));
    // Three outcomes come back: an error for a refused redirect, no URL for a final reply, or the
    // next URL. The value_or below folds the second into an empty string so that it can be
    // compared with the table.
    auto r = norve::detail::redirectTarget(c.status, c.isGet, c.from, c.location);
    std::string want = c.want;
    if (!want.empty() && want[0] == '!') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->value_or(""), want);
    }
  }
}

// Creating the client accepts the bad limit without complaint. Each call then reports it, before
// any connection is made, and quotes the value as it was given, such as "got -5ms".
TEST(ClientOptions, ANonPositiveTimeoutIsRefusedByEveryCall) {
  ScriptedServer server;
  server.SetResponder(
      [](const auto&) { return Reply::Http(201, R"({"hash":"h","status":"ok"})"); });
  const auto assertion =
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build();
  for (auto timeout : {0ms, -5ms}) {
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), norve::ClientOptions{timeout});
    const std::string want = "norve: invalid client options: Timeout must be positive, got " +
                             std::to_string(timeout.count()) + "ms";
    auto a = client.Assert(assertion);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), want);
    auto q = client.Skeptic(kQuery);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), want);
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);  // nothing was sent

  // The default is the 30 seconds of the two-argument form; the longest limit works too.
  EXPECT_EQ(norve::ClientOptions{}.Timeout, 30s);
  server.Push(Reply::Http(200, kSkepticBody));
  // Adding this value to the current time would overflow, so a successful call shows that the
  // largest limit does not turn into one that has already passed.
  auto longest = norve::NewClient(server.BaseURL(), TestSigner(),
                                  norve::ClientOptions{std::chrono::milliseconds::max()});
  auto q = longest.Skeptic(kQuery);
  EXPECT_TRUE(q) << q.error().text();
}

// The reply limit counts the body as the client holds it: exactly the limit is read, one byte
// more is refused, and a small compressed reply that grows past the limit is refused too.
TEST(ClientOptions, MaxReplyBytesBoundsTheBodyAfterDecompression) {
  // gzip of 100,000 spaces: 133 bytes on the wire.
  const std::string kGzipSpaces = std::string(
                                      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00"
                                      "\x00\x00\xc2\xa0\x2a\xeb\x9f\xd2\x1a\x1e\x40\x01",
                                      27) +
                                  std::string(96, '\0') +
                                  std::string("\xaf\x06\x2d\xf0\x79\xca\xa0\x86\x01\x00", 10);
  // JSON allows white space after the value, so the padding makes the body longer without changing
  // what is read from it.
  const std::string padded = kSkepticBody + std::string(1000, ' ');  // trailing space is JSON
  struct Case {
    const char* name;
    std::string body;
    norve::testing::Headers headers;
    std::size_t limit;
    bool read;
  };
  // A limit of 0 means no limit, not that nothing may be read. The gzip case sits between its two
  // sizes: 133 bytes sent are far below 50000, and the 100000 bytes they unpack to are above it.
  const Case cases[] = {
      {"exactly the limit", padded, {}, padded.size(), true},
      {"one byte over", padded, {}, padded.size() - 1, false},
      {"no limit", padded, {}, 0, true},
      {"gzip growing past it", kGzipSpaces, {{"Content-Encoding", "gzip"}}, 50000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(Reply::Http(200, c.body, c.headers));
    // Setting the one member leaves the time limit at its default.
    norve::ClientOptions options;
    options.MaxReplyBytes = c.limit;
    auto client = norve::NewClient(server.BaseURL(), TestSigner(), options);
    auto q = client.Skeptic(kQuery);
    if (c.read) {
      ASSERT_TRUE(q) << q.error().text();
      ExpectSkepticBodyRead(*q);
    } else {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().text(), "norve: failed to read response: reply body is larger than " +
                                      std::to_string(c.limit) +
                                      " bytes (ClientOptions::MaxReplyBytes)");
    }
  }
  // The default is 256 MiB, or 268435456 bytes.
  EXPECT_EQ(norve::ClientOptions{}.MaxReplyBytes, std::size_t{256} << 20);
}

// Sets environment variables for one scope and puts the old values back after it.
class ScopedEnvironment {
 public:
  // A null value means that the variable is removed for the scope. Each name may be listed once:
  // the old values are put back in the same order, so a repeated name would end with the value set
  // here.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied at once because the pointer from getenv may stop being valid when
      // the environment changes. A variable that was unset is kept apart from one that was empty,
      // so that it can be removed again.
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, perhaps after something else had changed
  // them.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy from the environment carries requests for other hosts, but a server on this machine
// is reached directly, whatever no_proxy says, since a proxy elsewhere could not reach it.
TEST(ClientProxy, TheEnvironmentsProxyIsUsedExceptForThisMachine) {
  ScriptedServer proxy;
  proxy.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  for (const char* noProxy : {static_cast<const char*>(nullptr), "other.example"}) {
    SCOPED_TRACE(noProxy != nullptr ? noProxy : "no no_proxy");
    const std::string proxyURL = proxy.BaseURL();
    // The proxy and the exception list are fixed here and the related variables removed, so
    // settings of the machine that runs the tests cannot change the outcome. The object is
    // declared before the clients and thus outlives their calls in this round.
    ScopedEnvironment env({{"http_proxy", proxyURL.c_str()},
                           {"all_proxy", nullptr},
                           {"no_proxy", noProxy},
                           {"NO_PROXY", nullptr}});
    // Both servers live through the two rounds, so each round compares with the counts it started
    // from.
    const std::size_t proxied = proxy.Requests().size();
    const std::size_t direct = server.Requests().size();

    auto local = norve::NewClient(server.BaseURL(), TestSigner());
    auto q = local.Skeptic(kQuery);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(server.Requests().size(), direct + 1);
    EXPECT_EQ(proxy.Requests().size(), proxied);

    // Another host goes through the proxy, which is asked for the whole URL; nothing is looked
    // up or sent anywhere but the proxy.
    auto remote = norve::NewClient("http://assert.example", TestSigner());
    auto r = remote.Skeptic(kQuery);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(proxy.Requests().size(), proxied + 1);
    EXPECT_EQ(proxy.Requests().back().target,
              "http://assert.example/v1/skeptic?predicate=muscle_effect&subject=Semaglutide");
  }
}

// Each call holds what it uses: dropping the last handle while calls run leaves them whole.
TEST(ClientLifetime, DroppingTheLastHandleDuringCallsIsSafe) {
  ScriptedServer server;
  // The delay keeps both calls waiting for their replies long enough for the client to be
  // destroyed in the meantime.
  server.SetResponder([](const norve::testing::RecordedRequest& req) {
    std::string reply = req.method == "POST"
                            ? norve::testing::HttpResponse(201, R"({"hash":"h","status":"ok"})")
                            : norve::testing::HttpResponse(200, kSkepticBody);
    return Reply{{Step::Delay(300ms), Step::Send(reply)}};
  });
  // Held by a pointer so that the test can destroy the client at a chosen moment. The threads use
  // a plain pointer to it, which may not be used for a new call once reset has run.
  auto client = std::make_unique<norve::Client>(norve::NewClient(server.BaseURL(), TestSigner()));
  const norve::Client* calls = client.get();
  // The threads fill these in place, and they are read after the joins, which is also what makes
  // the values visible to this thread.
  std::optional<norve::Result<norve::SkepticResult>> asked;
  std::optional<norve::Result<std::string>> stored;
  std::thread skeptic([&] { asked.emplace(calls->Skeptic(kQuery)); });
  std::thread poster([&] {
    stored.emplace(calls->Assert(
        norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build()));
  });
  // Both requests have reached the server, so both calls are past the point where they needed the
  // client object. Destroying it any earlier could leave a thread calling through a dangling
  // pointer.
  ASSERT_TRUE(server.WaitForRequests(2, 5s));
  client.reset();  // both calls are now in their exchanges
  skeptic.join();
  poster.join();
  ASSERT_TRUE(*asked) << asked->error().text();
  ExpectSkepticBodyRead(**asked);
  ASSERT_TRUE(*stored) << stored->error().text();
  EXPECT_EQ(**stored, "h");
}

// A client that was moved from answers with an error instead of crashing, and the one that took
// its place keeps working.
TEST(ClientLifetime, AMovedFromClientFailsEveryCall) {
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  norve::Client taken = std::move(client);
  auto q = client.Skeptic(kQuery);  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "norve: client is empty");
  auto a = client.Assert(
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "norve: client is empty");
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
  auto ok = taken.Skeptic(kQuery);
  EXPECT_TRUE(ok) << ok.error().text();
}

// ---------------------------------------------------------------------------------------------
// One client, many threads; kept-alive connections.

Reply AnswerByMethod(const norve::testing::RecordedRequest& req) {
  return req.method == "POST" ? Reply::Http(201, R"({"hash":"h","status":"created"})")
                              : Reply::Http(200, kSkepticBody);
}

TEST(ClientConnections, SequentialCallsReuseOneConnection) {
  ScriptedServer server;
  server.SetResponder(AnswerByMethod);
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  const norve::Client copy = client;  // copies share the pool
  const auto assertion =
      norve::NewAssertion("s", "p").WithText("t").WithSourceHash(kSourceHash).Build();
  // Five rounds of two calls make 10 requests, and the two calls after the loop bring the total to
  // 12. Client and copy take turns, so separate pools would show up as a second connection.
  for (int i = 0; i < 5; ++i) {
    const norve::Client& c = i % 2 == 0 ? client : copy;
    auto q = c.Skeptic(kQuery);
    ASSERT_TRUE(q) << q.error().text();
    auto a = c.Assert(assertion);
    ASSERT_TRUE(a) << a.error().text();
  }
  // An API error reply with a body does not cost the connection either.
  server.Push(Reply::Http(404, kPage));
  EXPECT_FALSE(client.Skeptic(kQuery));
  ASSERT_TRUE(client.Skeptic(kQuery));
  EXPECT_EQ(server.RequestCount(), 12u);
  EXPECT_EQ(server.ConnectionsAccepted(), 1u);
  // The client's own count is compared as well as the server's, so both sides agree on the single
  // connection.
  EXPECT_EQ(norve::detail::ConnectionsOpenedForTesting(client), 1u);
}

// A client used only synchronously runs every call on its caller's thread: it starts none of
// its own, however many callers it has; its first call in flight starts them.
TEST(ClientConnections, ASynchronousClientStartsNoThread) {
  ScriptedServer server;
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.Skeptic(kQuery));
      });
    }
  }
  EXPECT_FALSE(norve::detail::HasThreadsForTesting(client));
  EXPECT_TRUE(client.SkepticAsync(kQuery).get());
  EXPECT_TRUE(norve::detail::HasThreadsForTesting(client));
}

TEST(ClientConnections, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  ScriptedServer server;
  server.SetResponder(AnswerByMethod);
  const auto client = norve::NewClient(server.BaseURL(), TestSigner());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads start; the rest is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      const auto assertion = norve::NewAssertion("subject " + std::to_string(t), "p")
                                 .WithText("t")
                                 .WithSourceHash(kSourceHash)
                                 .Build();
      for (int i = 0; i < kCallsPerThread; ++i) {
        // The parity of i + t mixes both operations, within a thread and across threads in the
        // same round. An error becomes an empty string through value_or and so counts as a
        // failure.
        bool ok = (i + t) % 2 == 0 ? client.Skeptic(kQuery).has_value()
                                   : client.Assert(assertion).value_or("") == "h";
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  const std::size_t opened = norve::detail::ConnectionsOpenedForTesting(client);
  std::printf("[ threads ] %d threads, %zu connections opened\n", kThreads, opened);
  // Connections are reused between calls, so 200 requests may open at most one for each of the 8
  // threads. The exact number depends on how the threads overlap, which is why a range is checked.
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, static_cast<std::size_t>(kThreads));
  EXPECT_EQ(server.ConnectionsAccepted(), opened);
}

}  // namespace
