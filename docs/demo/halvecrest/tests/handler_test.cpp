/*
 * Calls the request handlers directly, with requests built in memory, and compares the status,
 * headers and body of what comes back. The token tests feed one table of Authorization values to
 * both token handlers, so each case states two outcomes. The relay tests start a scripted upstream
 * on loopback whose callback turns a request target into raw HTTP bytes, put its address into the
 * url parameter and check the reply through ExpectReplies. The upstream has to exist before a
 * table is built, because the URLs carry its port. Limits and allowed destinations travel in a
 * FetchOptions that each test fills in itself.
 */
#include "handler.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>

#include "support.hpp"

namespace halvecrest {
namespace {

using namespace std::chrono_literals;
using test::Base64Url;
using test::MintToken;
using test::ScriptedUpstream;

// The key given to the handlers; tokens that should pass are signed with it, and the wrong-key
// cases use "other" or an empty key.
constexpr std::string_view kKey = "demo-key";
constexpr std::string_view kValid = "{\"status\":\"valid\"}\n";

// insert adds a field beside those of the same name, so two values become two Authorization fields
// in the given order, and an empty list leaves the header out altogether.
Request WithAuthorization(std::vector<std::string> values) {
  Request request;
  for (const auto& v : values) request.insert(http::field::authorization, v);
  return request;
}

// The target goes in exactly as written, so a test that wants percent-escapes has to spell them
// out.
Request ForTarget(std::string_view target) {
  Request request;
  request.method(http::verb::get);
  request.target(target);
  return request;
}

TEST(GetUserHandler, FixedRecord) {
  Response r = GetUserHandler(Request{});
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "{\"id\":\"12345\",\"name\":\"Test User\"}\n");
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r[http::field::access_control_allow_origin], "*");
}

// The token rules as both endpoints apply them: /api/verify takes HS256/384/512 and says why it
// refuses, /api/hash takes HS256 only and never writes a body.
TEST(TokenHandlers, VerifyAndHashOnTheSameTokens) {
  // Both times are text because they are spliced into JSON claims. An hour ahead leaves room for a
  // slow run, so "exp ahead" cannot expire while the table is being worked through.
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  const std::string past = std::to_string(std::time(nullptr) - 10);
  const std::string hs256 = MintToken(R"({"alg":"HS256"})", R"({"sub":"a"})", kKey);
  // The header stops before the first dot and the signature starts after the last one, so cases
  // that join the parts again must add the dots themselves.
  const std::string header = hs256.substr(0, hs256.find('.'));
  const std::string signature = hs256.substr(hs256.rfind('.') + 1);
  // Names the same algorithm in the header and for the signing. Cases that need a header at odds
  // with its signature, such as "none, real signature", call MintToken directly instead.
  auto hs = [](std::string_view alg, std::string_view claims, std::string_view key) {
    return MintToken("{\"alg\":\"" + std::string(alg) + "\"}", claims, key, alg);
  };
  // Each row is one request with the outcome of both handlers. Among the time claims, exp 0 and
  // exp null pass just as an absent exp does, while 0.5 is taken as a moment long past and is
  // refused; an exp given as text is refused even when the time it spells is ahead.
  struct Case {
    std::string name;
    // One header field per entry, in order. Only the first counts: a good token followed by "junk"
    // passes, and the reverse order fails.
    std::vector<std::string> authorization;
    int verify_status;  // 200 with kValid, or 401 with "Invalid token"/"Missing token"
    int hash_status;
    // Chooses between the two 401 messages of the verify handler; it is set where there is no
    // Authorization value or an empty one.
    bool missing = false;
  } cases[] = {
      {"hs256 right key", {hs256}, 200, 200},
      {"hs256 wrong key", {hs("HS256", "{}", "other")}, 401, 401},
      {"hs384 right key", {hs("HS384", "{}", kKey)}, 200, 401},
      {"hs384 wrong key", {hs("HS384", "{}", "other")}, 401, 401},
      {"hs512 right key", {hs("HS512", "{}", kKey)}, 200, 401},
      {"hs512 wrong key", {hs("HS512", "{}", "other")}, 401, 401},
      {"empty key", {hs("HS256", "{}", "")}, 401, 401},
      {"bearer prefix", {"Bearer " + hs256}, 401, 401},
      {"none, empty signature",
       {Base64Url(R"({"alg":"none"})") + "." + Base64Url("{}") + "."},
       401,
       401},
      {"none, real signature", {MintToken(R"({"alg":"none"})", "{}", kKey)}, 401, 401},
      {"two parts", {hs256.substr(0, hs256.rfind('.'))}, 401, 401},
      {"four parts", {hs256 + "." + signature}, 401, 401},
      {"padded signature", {hs256 + "="}, 401, 401},
      {"padded header", {header + "==" + hs256.substr(header.size())}, 401, 401},
      {"standard alphabet", {hs256.substr(0, hs256.size() - 1) + "+"}, 401, 401},
      {"bad character", {"*" + hs256.substr(1)}, 401, 401},
      {"header not an object", {MintToken(R"(["HS256"])", "{}", kKey)}, 401, 401},
      {"claims not an object", {MintToken(R"({"alg":"HS256"})", "7", kKey)}, 401, 401},
      {"exp past", {hs("HS256", "{\"exp\":" + past + "}", kKey)}, 401, 401},
      {"exp ahead", {hs("HS512", "{\"exp\":" + future + "}", kKey)}, 200, 401},
      {"exp absent", {hs("HS256", R"({"sub":"a"})", kKey)}, 200, 200},
      {"exp 0", {hs("HS256", R"({"exp":0})", kKey)}, 200, 200},
      {"exp null", {hs("HS256", R"({"exp":null})", kKey)}, 200, 200},
      {"exp 0.5", {hs("HS256", R"({"exp":0.5})", kKey)}, 401, 401},
      {"exp text", {hs("HS256", "{\"exp\":\"" + future + "\"}", kKey)}, 401, 401},
      {"exp huge", {hs("HS256", R"({"exp":1e308})", kKey)}, 200, 200},
      {"exp huge negative", {hs("HS256", R"({"exp":-1e308})", kKey)}, 401, 401},
      {"nbf future", {hs("HS256", "{\"nbf\":" + future + "}", kKey)}, 401, 401},
      {"nbf past", {hs("HS256", "{\"nbf\":" + past + "}", kKey)}, 200, 200},
      {"tampered claims",
       {header + "." + Base64Url(R"({"sub":"admin"})") + "." + signature},
       401,
       401},
      {"missing", {}, 401, 401, true},
      {"empty", {""}, 401, 401, true},
      {"first value counts", {hs256, "junk"}, 200, 200},
      // No extension is understood, so any "crit" refuses the token (RFC 7515 section 4.1.11).
      {"crit names an extension",
       {MintToken(R"({"alg":"HS256","crit":["x-unknown"],"x-unknown":1})", "{}", kKey)},
       401,
       401},
      {"crit empty", {MintToken(R"({"alg":"HS256","crit":[]})", "{}", kKey)}, 401, 401},
      {"crit not a list", {MintToken(R"({"crit":"exp","alg":"HS256"})", "{}", kKey)}, 401, 401},
      {"crit inside another member",
       {MintToken(R"({"alg":"HS256","x":{"crit":["b64"]}})", "{}", kKey)},
       200,
       200},
      {"second value ignored", {"junk", hs256}, 401, 401},
  };
  Secret key(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both handlers get this same request and key, so a row with differing statuses shows a
    // difference in their rules and not in their input.
    Request request = WithAuthorization(c.authorization);
    Response verify = VerifyTokenHandler(request, key);
    EXPECT_EQ(verify.result_int(), c.verify_status);
    EXPECT_EQ(verify.body(), c.verify_status == 200 ? kValid
                             : c.missing            ? "Missing token\n"
                                                    : "Invalid token\n");
    EXPECT_EQ(verify[http::field::content_type], "text/plain; charset=utf-8");
    // The nosniff header is checked on refusals only; a valid reply is not tested for it.
    if (c.verify_status == 401) {
      EXPECT_EQ(verify["X-Content-Type-Options"], "nosniff");
    }

    Response hash = HashDataHandler(request, key);
    EXPECT_EQ(hash.result_int(), c.hash_status);
    // The status alone carries the result here, so neither a body nor a content type may appear,
    // on success or on refusal.
    EXPECT_EQ(hash.body(), "");
    EXPECT_EQ(hash.count(http::field::content_type), 0u);
  }
}

// Upstream answers for the relay: "/status/N" answers N with a body, "/hops/N" redirects N more
// times, "/short" promises more body than it sends, "/big/N" sends N bytes with a length and
// "/stream/N" N bytes ended by closing, "/to/URL" redirects to URL.
std::string Script(std::string_view target) {
  // atoi stops at the first character that is not a digit, so "/status/201" followed by other
  // bytes still yields 201.
  auto number = [&](std::string_view prefix) { return std::atoi(target.data() + prefix.size()); };
  if (target.starts_with("/status/")) {
    std::string code = std::to_string(number("/status/"));
    // The fixed length of 17 is the 14 characters of "upstream said " plus a three-digit code, so
    // N must have exactly three digits.
    return "HTTP/1.1 " + code + " X\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n" +
           "upstream said " + code;
  }
  if (target.starts_with("/hops/")) {
    int left = number("/hops/");
    if (left == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived";
    // The location is relative and leads back to this upstream. "/hops/2" goes to "/hops/1", then
    // "/hops/0", which answers "arrived": two redirects and three requests.
    return "HTTP/1.1 302 Found\r\nLocation: /hops/" + std::to_string(left - 1) +
           "\r\nContent-Length: 8\r\n\r\nredirect";
  }
  if (target.starts_with("/to/")) {
    return "HTTP/1.1 307 Moved\r\nLocation: " + std::string(target.substr(4)) +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  if (target.starts_with("/big/")) {
    int n = number("/big/");
    // The true size is announced in the header, so a reader can know it before the body arrives.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  }
  if (target.starts_with("/stream/")) {
    // No length is given, so the size shows only as the bytes come in, and a size limit has to be
    // kept while reading.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(number("/stream/"), 's');
  }
  // Of the 100 bytes promised only the 7 of "partial" are sent, which gives the "93 bytes
  // remaining" that the failure test looks for.
  if (target == "/short") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  // Framing an upstream must not be trusted with.
  if (target == "/two-lengths") {
    // Ten bytes follow two different lengths: a reader trusting the first would relay "01234", one
    // trusting the second all ten. The relay is expected to refuse instead of choosing.
    return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\n0123456789";
  }
  // The same conflict written as a list inside a single field.
  if (target == "/length-list") return "HTTP/1.1 200 OK\r\nContent-Length: 5, 10\r\n\r\n0123456789";
  if (target == "/same-lengths") {
    // Repeating one value is no conflict: every length here is 4, so the body "same" is relayed.
    return "HTTP/1.1 200 OK\r\nContent-Length: 4, 4\r\nContent-Length: 4\r\n\r\nsame";
  }
  // A number parser that stops at the first bad character would read 4 and accept the body, so
  // this checks that the whole value is judged.
  if (target == "/bad-length") return "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\nbody";
  if (target == "/switch") {
    // A complete 200 reply follows the 101, so a relay that treated the 101 as just another
    // interim reply would wrongly succeed with "ok".
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  }
  if (target == "/continue") {
    // The counterpart of "/switch": a 100 is an interim reply, so the relay must read past it and
    // return "final".
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
  }
  if (target == "/huge-header") {
    // The header value alone is 204,800 bytes, while the body is only two, so the refusal can come
    // only from the size of the header.
    return "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(200 * 1024, 'h') +
           "\r\nContent-Length: 2\r\n\r\nok";
  }
  // Any other target ends here; since the relay does not pass on upstream statuses, "/nothing" is
  // expected as a 200 with an empty body.
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

// One request with its expected reply. A 400 is compared like a 500: the text only has to occur in
// the body.
struct DataCase {
  std::string target;
  int status;
  std::string body;  // 200: exact; 500: a part of the message
};

// Sends each case through the handler with the same options. The nosniff header is required on
// every reply, and the other checks depend on whether the expected status is 200.
void ExpectReplies(const std::vector<DataCase>& cases, const FetchOptions& options) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = GetExternalDataHandler(ForTarget(c.target), options);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
    if (c.status == 200) {
      EXPECT_EQ(r.body(), c.body);
      // The type is fixed by the handler: "/status/N" answers with text/html, and that must not
      // come through.
      EXPECT_EQ(r[http::field::content_type], "application/json");
    } else {
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
      // A match anywhere is enough, so cases can leave out wording that varies; the full body is
      // printed when the text is not found.
      EXPECT_NE(r.body().find(c.body), std::string::npos) << r.body();
      EXPECT_EQ(r.body().back(), '\n');
    }
  }
}

TEST(GetExternalDataHandler, RelaysWholeBodiesWhateverTheStatus) {
  ScriptedUpstream upstream(Script);
  // The whole upstream URL percent-encoded, colon and slashes included, so this case passes only
  // if the handler decodes the parameter before fetching.
  const std::string encoded_url =
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(upstream.Port()) + "%2Fstatus%2F201";
  FetchOptions options = test::AllowTestUpstream();
  // Puts "/big/1000" and "/stream/1000" exactly on the limit, which still passes; the failure test
  // asks for 1001 bytes. "/hops/10" likewise uses up the last redirect allowed.
  options.max_bytes = 1000;
  ExpectReplies({{"/api/data?url=" + upstream.Url("/status/500"), 200, "upstream said 500"},
                 {"/api/data?url=" + upstream.Url("/status/404"), 200, "upstream said 404"},
                 {"/api/data?url=" + encoded_url, 200, "upstream said 201"},
                 {"/api/data?url=" + upstream.Url("/hops/10"), 200, "arrived"},
                 {"/api/data?url=" + upstream.Url("/big/1000"), 200, std::string(1000, 'b')},
                 {"/api/data?url=" + upstream.Url("/stream/1000"), 200, std::string(1000, 's')},
                 {"/api/data?url=" + upstream.Url("/nothing"), 200, ""},
                 {"/api/data?url=" + upstream.Url("/same-lengths"), 200, "same"},
                 {"/api/data?url=" + upstream.Url("/continue"), 200, "final"}},
                options);
}

TEST(GetExternalDataHandler, FailuresAre500WithWhatHappened) {
  ScriptedUpstream upstream(Script);
  std::string closed_url;  // a port that was free a moment ago: nothing listens there
  {
    // The inner block ends this upstream before any request is made, while closed_url keeps the
    // address it had.
    ScriptedUpstream gone([](std::string_view) { return std::string(); });
    closed_url = gone.Url("/");
  }
  FetchOptions options = test::AllowTestUpstream();
  options.max_bytes = 1000;
  // The fragment "onnect" fits both "connect" and "Connect", so the refused connection is
  // recognised whichever way the message is capitalised. A target without a scheme is reported
  // with an empty one, not as a bad URL.
  ExpectReplies({{"/api/data", 400, "Missing url parameter\n"},
                 {"/api/data?url=", 400, "Missing url parameter\n"},
                 {"/api/data?other=http://x", 400, "Missing url parameter\n"},
                 {"/api/data?url=" + upstream.Url("/hops/11"), 500, "stopped after 10 redirects\n"},
                 {"/api/data?url=" + upstream.Url("/big/1001"), 500, "larger than 1000 bytes"},
                 {"/api/data?url=" + upstream.Url("/stream/1001"), 500, "larger than 1000 bytes"},
                 {"/api/data?url=" + upstream.Url("/short"), 500, "93 bytes remaining"},
                 {"/api/data?url=ftp://127.0.0.1/", 500, "unsupported protocol scheme \"ftp\"\n"},
                 {"/api/data?url=127.0.0.1/", 500, "unsupported protocol scheme \"\"\n"},
                 {"/api/data?url=" + upstream.Url("/to/gopher://127.0.0.1/"), 500,
                  "unsupported protocol scheme \"gopher\""},
                 {"/api/data?url=" + closed_url, 500, "onnect"},
                 {"/api/data?url=http://", 500, "bad URL"},
                 {"/api/data?url=" + upstream.Url("/two-lengths"), 500,
                  "upstream reply is malformed (conflicting Content-Length values)\n"},
                 {"/api/data?url=" + upstream.Url("/length-list"), 500,
                  "upstream reply is malformed (conflicting Content-Length values)\n"},
                 {"/api/data?url=" + upstream.Url("/bad-length"), 500,
                  "upstream reply is malformed (invalid Content-Length)\n"},
                 {"/api/data?url=" + upstream.Url("/switch"), 500,
                  "upstream reply is malformed (101 Switching Protocols without an upgrade "
                  "request)\n"},
                 {"/api/data?url=" + upstream.Url("/huge-header"), 500,
                  "upstream header too large\n"}},
                options);
}

// A target holding a control byte is a bad URL as a whole, as net/url judges it: cut at a zero
// byte it would ask the upstream for a shorter path.
TEST(GetExternalDataHandler, ControlBytesMakeABadUrl) {
  ScriptedUpstream upstream(Script);
  // Stops after the port, so each case adds its own encoded path and the control byte appears only
  // once the parameter is decoded.
  const std::string base = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(upstream.Port());
  FetchOptions options = test::AllowTestUpstream();
  // The last case has both a control byte and an unsupported scheme; expecting the 0x1f message
  // fixes the order, with the byte check before the scheme check.
  ExpectReplies({{"/api/data?url=" + base + "%2Fstatus%2F200%00.json", 500,
                  "bad URL: invalid control character 0x00 in URL\n"},
                 {"/api/data?url=" + base + "%2Fstatus%2F200%0A", 500,
                  "bad URL: invalid control character 0x0a in URL\n"},
                 {"/api/data?url=" + base + "%2F%09status", 500,
                  "bad URL: invalid control character 0x09 in URL\n"},
                 {"/api/data?url=" + base + "%2Fstatus%2F200%7F", 500,
                  "bad URL: invalid control character 0x7f in URL\n"},
                 {"/api/data?url=%1Fftp://127.0.0.1/", 500,
                  "bad URL: invalid control character 0x1f in URL\n"}},
                options);
  // Has to come before the next case, which does reach this upstream.
  EXPECT_EQ(upstream.Requests(), 0) << "a shortened URL was fetched";
  // Bytes above the control range are not control bytes: the upstream is asked.
  ExpectReplies({{"/api/data?url=" + base + "%2Fstatus%2F201%C3%A9", 200, "upstream said 201"}},
                options);
}

TEST(GetExternalDataHandler, TimeLimit) {
  // Declared before the upstream so that it is destroyed after it, because the callback holds the
  // gate by reference.
  test::Gate release;
  ScriptedUpstream slow([&](std::string_view) {
    // The ten seconds only cap the wait, so the callback returns in the end even if the gate is
    // never opened.
    release.Wait(10s);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  FetchOptions options = test::AllowTestUpstream();
  options.timeout = 300ms;
  // The steady clock is not moved by changes to the system time, which would spoil the measured
  // duration.
  auto start = std::chrono::steady_clock::now();
  Response r = GetExternalDataHandler(ForTarget("/api/data?url=" + slow.Url("/")), options);
  auto took = std::chrono::steady_clock::now() - start;
  // Opened before the checks so that the waiting callback can return at once instead of sitting
  // out its ten seconds.
  release.Open();
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "upstream fetch timed out after 0.3 seconds\n");
  // Five seconds lies well between the 0.3 second limit and the ten seconds the upstream may hold
  // its answer, so a slow machine passes but waiting for the upstream does not.
  EXPECT_LT(took, 5s);  // bounded by the limit, not by the upstream
}

// Loopback targets are refused before any connection is made; the listener on 127.0.0.1 proves
// that nothing got through.
TEST(GetExternalDataHandler, DestinationGuard) {
  ScriptedUpstream local([](std::string_view) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nreached");
  });
  ScriptedUpstream redirector(Script);
  const std::string port = std::to_string(local.Port());
  const std::string loopback = "(loopback address)";
  // Run twice below, with different options. The plain number is 127 * 16777216 + 1 = 2130706433,
  // which shows that the address is judged and not its spelling.
  const std::vector<DataCase> refused = {
      {"/api/data?url=http://127.0.0.1:" + port + "/", 500,
       "destination 127.0.0.1 is not allowed (loopback address)\n"},
      {"/api/data?url=http://localhost:" + port + "/", 500, loopback},
      {"/api/data?url=http://[::1]:" + port + "/", 500,
       "destination ::1 is not allowed (loopback address)\n"},
      {"/api/data?url=http://[::ffff:127.0.0.1]:" + port + "/", 500, loopback},
      {"/api/data?url=http://0.0.0.0:" + port + "/", 500,
       "destination 0.0.0.0 is not allowed (unspecified address)\n"},
      {"/api/data?url=http://2130706433:" + port + "/", 500, loopback},  // 127.0.0.1 as a number
      {"/api/data?url=https://127.0.0.1:" + port + "/", 500, loopback},
      {"/api/data?url=file:///etc/passwd", 500, "unsupported protocol scheme \"file\"\n"},
      {"/api/data?url=FILE:///etc/passwd", 500, "unsupported protocol scheme \"FILE\"\n"},
  };
  ExpectReplies(refused, FetchOptions{});
  // Allowing the addresses next to 127.0.0.1, singly or as ranges, does not open it.
  std::string error;
  FetchOptions neighbours;
  neighbours.allow = *AllowList::Parse("127.0.0.0/32,127.0.0.3,127.0.0.4/30", &error);
  ExpectReplies(refused, neighbours);
  EXPECT_EQ(local.Requests(), 0);

  // Allowing 127.0.0.1 opens that address alone: not ::1, nor 0.0.0.0 (which Linux would connect
  // to this machine, that is to `local`), neither directly nor through a redirect from an upstream
  // it opened. Nothing listens on ::1.
  const std::string v6 = "http://[::1]:" + port + "/", any = "http://0.0.0.0:" + port + "/";
  const std::string v6_refused = "destination ::1 is not allowed (loopback address)\n";
  const std::string any_refused = "destination 0.0.0.0 is not allowed (unspecified address)\n";
  ExpectReplies({{"/api/data?url=" + v6, 500, v6_refused},
                 {"/api/data?url=" + any, 500, any_refused},
                 {"/api/data?url=" + redirector.Url("/to/" + v6), 500, v6_refused},
                 {"/api/data?url=" + redirector.Url("/to/" + any), 500, any_refused}},
                test::AllowTestUpstream());
  // Only the two redirect cases reach the redirector, once each: the first hop was allowed and the
  // refusal came at the second, so every hop is checked.
  EXPECT_EQ(redirector.Requests(), 2);
  EXPECT_EQ(local.Requests(), 0);

  // The operator's allow list opens exactly what it names; a name entry never opens loopback,
  // whatever the name resolves to.
  FetchOptions by_name;
  by_name.allow = *AllowList::Parse("localhost", &error);
  ExpectReplies({{"/api/data?url=http://localhost:" + port + "/", 500, loopback},
                 {"/api/data?url=" + local.Url("/"), 500, loopback}},
                by_name);
  FetchOptions by_range;
  by_range.allow = *AllowList::Parse("127.0.0.0/30", &error);
  ExpectReplies({{"/api/data?url=" + local.Url("/"), 200, "reached"},
                 {"/api/data?url=" + redirector.Url("/to/" + local.Url("/")), 200, "reached"}},
                by_range);
  // One direct fetch and one through the redirect; the refusals by name just before added nothing.
  EXPECT_EQ(local.Requests(), 2);
}

// zlib's three forms: window_bits 15+16 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
std::string Deflate(std::string_view data, int window_bits) {
  // Zeroed fields make zlib use its own allocator.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after the init call. With that
  // much room a single deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the upper bound down to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Produces one complete frame, so joining two results gives a valid two-frame stream. The buffer
// starts at the worst-case size and shrinks to the size the library returns.
std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// The length is that of the bytes passed in, so even a cut stream arrives as a complete transfer,
// and only the decoder can tell that something is missing.
std::string WithLength(std::string_view coding, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}
std::string Chunked(std::string_view coding, std::string_view body) {
  char size[20];
  // Chunk sizes are hexadecimal: 255 bytes are announced as "ff". The whole body is one chunk, and
  // the zero-size chunk after it ends the transfer, so the framing is complete even when the
  // stream inside is cut.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(body) +
         "\r\n0\r\n\r\n";
}
// Closing the connection is the only end mark, so a cut body looks like a finished one at the
// transport level.
std::string UntilClose(std::string_view coding, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A compressed body is relayed only when its stream is whole, however the transfer is framed;
// cut part-way, it is a 500 that says so.
TEST(GetExternalDataHandler, CompressedBodiesOnlyWhole) {
  std::string plain;
  // The fixed seed gives the same text on every run, and the varied numbers keep the text from
  // shrinking to almost nothing, so a cut falls well inside the stream.
  std::mt19937 random(7);
  while (plain.size() < 102'400) plain += "word" + std::to_string(random() % 5000) + " ";
  plain.resize(102'400);
  const std::string gzip = Deflate(plain, 15 + 16), zlib = Deflate(plain, 15),
                    raw = Deflate(plain, -15), zstd = Zstd(plain);
  // Keeps the first two fifths, rounded down: 1000 bytes become 400.
  auto cut = [](const std::string& s) { return s.substr(0, s.size() * 2 / 5); };
  // "/short-transfer" announces the full gzip size but sends the cut bytes, so it fails in the
  // transfer, with "bytes remaining", whereas "/cut/gzip" fails in the decoder. "/gzip-twice"
  // joins two gzip members, which must decode to "abcd". "/bomb" is small on the wire and exceeds
  // the limit only once unpacked.
  const std::map<std::string, std::string> replies = {
      {"/gzip", WithLength("gzip", gzip)},
      {"/gzip-chunked", Chunked("gzip", gzip)},
      {"/gzip-close", UntilClose("gzip", gzip)},
      {"/x-gzip", WithLength("X-Gzip", gzip)},
      {"/gzip-twice", WithLength("gzip", Deflate("ab", 31) + Deflate("cd", 31))},
      {"/deflate", WithLength("deflate", zlib)},
      {"/deflate-raw", UntilClose("deflate", raw)},
      {"/zstd", Chunked("zstd", zstd)},
      {"/empty", WithLength("gzip", "")},
      {"/cut/gzip", WithLength("gzip", cut(gzip))},
      {"/cut/gzip-chunked", Chunked("gzip", cut(gzip))},
      {"/cut/gzip-close", UntilClose("gzip", cut(gzip))},
      {"/cut/deflate", WithLength("deflate", cut(zlib))},
      {"/cut/deflate-raw", UntilClose("deflate", cut(raw))},
      {"/cut/zstd", WithLength("zstd", cut(zstd))},
      {"/cut/zstd-chunked", Chunked("zstd", cut(zstd))},
      {"/cut/zstd-close", UntilClose("zstd", cut(zstd))},
      {"/short-transfer", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(gzip.size()) + "\r\n\r\n" + cut(gzip)},
      {"/corrupt", WithLength("gzip", "this is not gzip at all")},
      {"/junk-after", WithLength("zstd", zstd + "junk")},
      {"/zstd-frames", Chunked("zstd", zstd + zstd)},
      // A legacy-format frame, and a frame that names a dictionary: the library decides about
      // both by how the bytes arrive, so they are refused outright.
      {"/zstd-legacy", WithLength("zstd", std::string("\x26\xb5\x2f\xfd\x04\xcb\x02\x04", 8))},
      {"/zstd-dictionary",
       WithLength("zstd", std::string("\x28\xb5\x2f\xfd\x27\xb5\x2f\xfd\x04\x58\xe2\xff\x72", 13))},
      {"/brotli", WithLength("br", "whatever")},
      {"/stacked", WithLength("gzip, gzip", Deflate(gzip, 31))},
      {"/bomb", WithLength("gzip", Deflate(std::string(5'000'000, 'z'), 31))},
  };
  // The callback uses the map by reference, so the map must outlive this upstream. The target is
  // turned into a string because a map with the default ordering cannot be searched by a view.
  ScriptedUpstream upstream([&](std::string_view target) {
    auto it = replies.find(std::string(target));
    return it == replies.end() ? std::string("HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n")
                               : it->second;
  });
  auto url = [&](std::string_view path) { return "/api/data?url=" + upstream.Url(path); };
  FetchOptions options = test::AllowTestUpstream();
  // Leaves room for the largest good body, the doubled text of 204,800 bytes, but not for the
  // 5,000,000 bytes that "/bomb" unpacks to, so the limit has to count decoded bytes.
  options.max_bytes = 1'000'000;
  ExpectReplies(
      {
          {url("/gzip"), 200, plain},
          {url("/gzip-chunked"), 200, plain},
          {url("/gzip-close"), 200, plain},
          {url("/x-gzip"), 200, plain},
          {url("/gzip-twice"), 200, "abcd"},
          {url("/deflate"), 200, plain},
          {url("/deflate-raw"), 200, plain},
          {url("/zstd"), 200, plain},
          {url("/empty"), 200, ""},
          {url("/cut/gzip"), 500, "upstream body is cut short (gzip stream ends early)\n"},
          {url("/cut/gzip-chunked"), 500, "cut short (gzip"},
          {url("/cut/gzip-close"), 500, "cut short (gzip"},
          {url("/cut/deflate"), 500, "cut short (deflate"},
          {url("/cut/deflate-raw"), 500, "cut short (deflate"},
          {url("/cut/zstd"), 500, "upstream body is cut short (zstd stream ends early)\n"},
          {url("/cut/zstd-chunked"), 500, "cut short (zstd"},
          {url("/cut/zstd-close"), 500, "cut short (zstd"},
          {url("/short-transfer"), 500, "bytes remaining"},
          {url("/corrupt"), 500, "upstream body is not valid gzip data\n"},
          {url("/junk-after"), 500, "not valid zstd data"},
          {url("/zstd-frames"), 200, plain + plain},
          {url("/zstd-legacy"), 500, "upstream body is not valid zstd data: not a zstd frame\n"},
          {url("/zstd-dictionary"), 500, "not valid zstd data: the frame needs a dictionary\n"},
          {url("/brotli"), 500, "unsupported content encoding \"br\""},
          {url("/stacked"), 500, "unsupported content encoding \"gzip, gzip\""},
          {url("/bomb"), 500, "upstream body is larger than 1000000 bytes\n"},
      },
      options);
}

// The variables name a proxy on port 1, where no proxy is expected, so a fetch that honoured them
// would not bring back the upstream's answer. They apply to the whole process and are therefore
// removed right after the call, before the results are checked.
TEST(GetExternalDataHandler, IgnoresProxySettings) {
  ScriptedUpstream upstream(Script);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Response r = GetExternalDataHandler(ForTarget("/api/data?url=" + upstream.Url("/status/200")),
                                      test::AllowTestUpstream());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "upstream said 200");
}

}  // namespace
}  // namespace halvecrest
