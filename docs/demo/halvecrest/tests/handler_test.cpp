#include "handler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support.hpp"

namespace halvecrest {
namespace {

using test::MintToken;
using test::ScriptedUpstream;

constexpr std::string_view kKey = "demo-key";

Request WithAuthorization(std::vector<std::string> values) {
  Request request;
  for (const auto& v : values) request.insert(http::field::authorization, v);
  return request;
}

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

TEST(TokenHandlers, VerifyAndHashOnTheSameTokens) {
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  const std::string past = std::to_string(std::time(nullptr) - 10);
  const std::string hs256 = MintToken(R"({"alg":"HS256"})", R"({"sub":"a"})", kKey);
  struct Case {
    std::string name;
    std::vector<std::string> authorization;
    int verify_status;
    std::string verify_body;
    int hash_status;
  } cases[] = {
      {"hs256", {hs256}, 200, "{\"status\":\"valid\"}\n", 200},
      {"hs384",
       {MintToken(R"({"alg":"HS384"})", "{}", kKey, "HS384")},
       200,
       "{\"status\":\"valid\"}\n",
       401},
      {"hs512 with exp ahead",
       {MintToken(R"({"alg":"HS512"})", "{\"exp\":" + future + "}", kKey, "HS512")},
       200,
       "{\"status\":\"valid\"}\n",
       401},
      {"expired",
       {MintToken(R"({"alg":"HS256"})", "{\"exp\":" + past + "}", kKey)},
       401,
       "Invalid token\n",
       401},
      {"not yet valid",
       {MintToken(R"({"alg":"HS256"})", "{\"nbf\":" + future + "}", kKey)},
       401,
       "Invalid token\n",
       401},
      {"bearer scheme kept", {"Bearer " + hs256}, 401, "Invalid token\n", 401},
      {"none",
       {test::Base64Url(R"({"alg":"none"})") + "." + test::Base64Url("{}") + "."},
       401,
       "Invalid token\n",
       401},
      {"wrong key", {MintToken(R"({"alg":"HS256"})", "{}", "other")}, 401, "Invalid token\n", 401},
      {"missing", {}, 401, "Missing token\n", 401},
      {"empty", {""}, 401, "Missing token\n", 401},
      {"first value counts", {hs256, "junk"}, 200, "{\"status\":\"valid\"}\n", 200},
      {"second value ignored", {"junk", hs256}, 401, "Invalid token\n", 401},
  };
  Secret key(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = WithAuthorization(c.authorization);
    Response verify = VerifyTokenHandler(request, key);
    EXPECT_EQ(verify.result_int(), c.verify_status);
    EXPECT_EQ(verify.body(), c.verify_body);
    EXPECT_EQ(verify[http::field::content_type], "text/plain; charset=utf-8");
    if (c.verify_status == 401) {
      EXPECT_EQ(verify["X-Content-Type-Options"], "nosniff");
    }

    Response hash = HashDataHandler(request, key);
    EXPECT_EQ(hash.result_int(), c.hash_status);
    EXPECT_EQ(hash.body(), "");
    EXPECT_EQ(hash.count(http::field::content_type), 0u);
  }
}

// Upstream answers for the relay: "/status/N" answers N with a body, "/hops/N" redirects N more
// times, "/short" promises more body than it sends.
std::string Script(std::string_view target) {
  auto number = [&](std::string_view prefix) { return std::atoi(target.data() + prefix.size()); };
  if (target.starts_with("/status/")) {
    std::string code = std::to_string(number("/status/"));
    return "HTTP/1.1 " + code + " X\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n" +
           "upstream said " + code;
  }
  if (target.starts_with("/hops/")) {
    int left = number("/hops/");
    if (left == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived";
    return "HTTP/1.1 302 Found\r\nLocation: /hops/" + std::to_string(left - 1) +
           "\r\nContent-Length: 8\r\n\r\nredirect";
  }
  if (target == "/short") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

TEST(GetExternalDataHandler, RelaysUpstreamBodies) {
  ScriptedUpstream upstream(Script);
  const std::string encoded_url =
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(upstream.Port()) + "%2Fstatus%2F201";
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/data?url=" + upstream.Url("/status/500"), "upstream said 500"},
      {"/api/data?url=" + upstream.Url("/status/404"), "upstream said 404"},
      {"/api/data?url=" + encoded_url, "upstream said 201"},
      {"/api/data?url=" + upstream.Url("/hops/10"), "arrived"},
      {"/api/data?url=" + upstream.Url("/short"), "partial"},
      {"/api/data?url=" + upstream.Url("/nothing"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = GetExternalDataHandler(ForTarget(c.target));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r[http::field::content_type], "application/json");
  }
}

TEST(GetExternalDataHandler, Failures) {
  ScriptedUpstream upstream(Script);
  // A port that was free a moment ago: nothing listens there.
  std::string closed_url;
  {
    ScriptedUpstream gone([](std::string_view) { return std::string(); });
    closed_url = gone.Url("/");
  }
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact, or for 500 a part of the message
  } cases[] = {
      {"/api/data", 400, "Missing url parameter\n"},
      {"/api/data?url=", 400, "Missing url parameter\n"},
      {"/api/data?other=http://x", 400, "Missing url parameter\n"},
      {"/api/data?url=" + upstream.Url("/hops/11"), 500, "stopped after 10 redirects\n"},
      {"/api/data?url=ftp://127.0.0.1/", 500, "unsupported protocol scheme \"ftp\"\n"},
      {"/api/data?url=127.0.0.1/", 500, "unsupported protocol scheme \"\"\n"},
      {"/api/data?url=" + closed_url, 500, "onnect"},
      {"/api/data?url=http://", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = GetExternalDataHandler(ForTarget(c.target));
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    if (c.status == 500) {
      EXPECT_NE(r.body().find(c.body), std::string::npos) << r.body();
      EXPECT_GT(r.body().size(), 1u);
      EXPECT_EQ(r.body().back(), '\n');
    } else {
      EXPECT_EQ(r.body(), c.body);
    }
  }
}

TEST(GetExternalDataHandler, IgnoresProxySettings) {
  ScriptedUpstream upstream(Script);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Response r = GetExternalDataHandler(ForTarget("/api/data?url=" + upstream.Url("/status/200")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "upstream said 200");
}

}  // namespace
}  // namespace halvecrest
