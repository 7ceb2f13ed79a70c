// What the transport guarantees whatever the server does: no reply lands on the wrong call, a
// request with a body is never sent twice behind the caller's back, broken framing and oversized
// reply heads fail at once with a text that says so, every libcurl option is checked, and every
// request names the SDK in its User-Agent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "norve/norve.hpp"
#include "scripted_server.hpp"
#include "support.hpp"

namespace {

using norve::ErrorCode;
using norve::test::kSkepticBody;
using norve::test::Sample;
using norve::test::TestSigner;
using norve::testing::HttpResponse;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using norve::testing::Step;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Created(const std::string& hash) {
  return HttpResponse(201, R"({"hash":")" + hash + R"(","status":"created"})");
}

// ---------------------------------------------------------------------------------------------
// A kept connection with something waiting on it is closed, never read from.

TEST(TransportReuse, AnUnaskedReplyNeverLandsOnTheNextCall) {
  struct Case {
    const char* name;
    Reply first;
  };
  const std::vector<Case> cases = {
      // The unasked reply arrives after the asked one, while the connection sits idle.
      {"bytes waiting",
       Reply{{Step::Send(Created("first")), Step::Delay(50ms), Step::Send(Created("smuggled"))}}},
      // Both replies in one write: libcurl itself sees the excess.
      {"one write", Reply::Raw(Created("first") + Created("smuggled"))},
      // The server closes the idle connection.
      {"closed", Reply{{Step::Send(Created("first")), Step::Delay(50ms), Step::Close()}}},
      // Bytes and then a close.
      {"bytes then closed", Reply{{Step::Send(Created("first")), Step::Delay(50ms),
                                   Step::Send("garbage"), Step::Close()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Push(c.first);
    server.SetResponder([](const auto&) { return Reply::Raw(Created("second")); });
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    auto first = client.Assert(Sample());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "first");
    std::this_thread::sleep_for(200ms);  // the server's second write has arrived
    for (int i = 0; i < 3; ++i) {
      auto next = client.Assert(Sample());
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ(*next, "second");  // never "smuggled", and never one reply behind
    }
    EXPECT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);  // the tainted connection was given up
  }
}

// ---------------------------------------------------------------------------------------------
// A request with a body is never sent twice by the transport.

TEST(TransportResend, APostWithoutReplyIsNeverSentAgain) {
  struct Case {
    const char* name;
    bool keptConnection;  // the request goes out on a connection kept from an earlier call
    Step end;
  };
  const std::vector<Case> cases = {
      {"kept, closed", true, Step::Close()},
      {"kept, reset", true, Step::Reset()},
      {"fresh, closed", false, Step::Close()},
      {"fresh, reset", false, Step::Reset()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    if (c.keptConnection) server.Push(Reply::Raw(Created("first")));
    server.Push(Reply{{c.end}});
    server.SetResponder([](const auto&) { return Reply::Raw(Created("later")); });
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    if (c.keptConnection) {
      ASSERT_TRUE(client.Assert(Sample()));
    }
    const std::size_t before = server.RequestCount();
    auto r = client.Assert(Sample());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Unavailable) << r.error().text();
    EXPECT_NE(r.error().text().find("the assertion may have been stored"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(r.error().text().rfind("norve: request failed: ", 0), 0u) << r.error().text();
    EXPECT_EQ(server.RequestCount(), before + 1);  // sent once, and only once
    // The client goes on working on a new connection.
    auto after = client.Assert(Sample());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, "later");
  }
}

// A POST that went out and met silence until the limit is not sent again either, and says so.
TEST(TransportResend, APostThatRanOutOfTimeSaysItMayHaveBeenStored) {
  ScriptedServer server;
  server.Push(Reply{{Step::Hang()}});
  auto client = norve::NewClient(server.BaseURL(), TestSigner(),
                                 norve::ClientOptions{.Timeout = std::chrono::milliseconds(300)});
  auto r = client.Assert(Sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::DeadlineExceeded);
  EXPECT_NE(r.error().text().find("the assertion may have been stored"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(server.RequestCount(), 1u);
  // A GET that ran out of time has nothing to say about storing.
  server.Push(Reply{{Step::Hang()}});
  auto q = client.Skeptic({"s", "p"});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code(), ErrorCode::DeadlineExceeded);
  EXPECT_EQ(q.error().text().find("stored"), std::string::npos) << q.error().text();
}

TEST(TransportResend, AGetOnAKeptConnectionThatDiedIsSentAgainOnAFreshOne) {
  ScriptedServer server;
  server.Push(Reply::Http(200, kSkepticBody));
  server.Push(Reply{{Step::Close()}});  // reads the second GET, closes without a reply
  server.SetResponder([](const auto&) { return Reply::Http(200, kSkepticBody); });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  ASSERT_TRUE(client.Skeptic({"s", "p"}));
  auto r = client.Skeptic({"s", "p"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, "Agreed");
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.ConnectionsAccepted(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Broken framing and oversized heads fail at once, saying what happened.

TEST(TransportFraming, BrokenRepliesFailAtOnceWithWhatWasWrong) {
  const std::string bigLine = "X-Big: " + std::string(200 * 1024, 'a') + "\r\n";
  std::string manyLines;
  for (int i = 0; i < 2000; ++i)
    manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
  const std::string body = kSkepticBody;
  const std::string len = std::to_string(body.size());
  struct Case {
    const char* name;
    std::string reply;
    std::string text;  // the error's full text; empty: the reply is read
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"one 200 KB header line",
       "HTTP/1.1 200 OK\r\n" + bigLine + "Content-Length: " + len + "\r\n\r\n" + body,
       "norve: request failed: reply header larger than 102400 bytes", ErrorCode::InvalidReply},
      {"a 130 KB head of short lines",
       "HTTP/1.1 200 OK\r\n" + manyLines + "Content-Length: " + len + "\r\n\r\n" + body,
       "norve: request failed: reply header larger than 102400 bytes", ErrorCode::InvalidReply},
      {"two different Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\nContent-Length: 99999\r\n\r\n" + body,
       "norve: request failed: malformed reply framing: two different Content-Length values",
       ErrorCode::InvalidReply},
      {"a Content-Length list that disagrees",
       "HTTP/1.1 200 OK\r\nContent-Length: " + len + ", 7\r\n\r\n" + body,
       "norve: request failed: malformed reply framing: an unreadable Content-Length",
       ErrorCode::InvalidReply},
      {"Content-Length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       "norve: request failed: malformed reply framing: both Transfer-Encoding and Content-Length",
       ErrorCode::InvalidReply},
      {"an unasked 101",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       "norve: request failed: malformed reply framing: an unasked 101 Switching Protocols",
       ErrorCode::InvalidReply},
      // What stays readable: the same length twice, a list of one length, an interim 100.
      {"the same Content-Length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\nContent-Length: " + len + "\r\n\r\n" +
           body,
       "", ErrorCode::Internal},
      {"a list of one length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + len + ", " + len + "\r\n\r\n" + body, "",
       ErrorCode::Internal},
      {"an interim 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body,
       "", ErrorCode::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // The reply never ends on its own: only reading it right ends the call before the limit.
    server.Push(Reply{{Step::Send(c.reply), Step::Hang()}});
    auto client = norve::NewClient(server.BaseURL(), TestSigner());
    const auto start = Clock::now();
    auto r = client.Skeptic({"s", "p"});
    EXPECT_LT(Clock::now() - start, 5s);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Status, "Agreed");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

// ---------------------------------------------------------------------------------------------
// Headers and options.

TEST(TransportHeaders, EveryRequestNamesTheSdkAndLibcurl) {
  ScriptedServer server;
  server.SetResponder([](const norve::testing::RecordedRequest& req) {
    return req.method == "POST" ? Reply::Raw(Created("h")) : Reply::Http(200, kSkepticBody);
  });
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  ASSERT_TRUE(client.Skeptic({"s", "p"}));
  ASSERT_TRUE(client.Assert(Sample()));
  ASSERT_TRUE(client.SkepticAsync({"s", "p"}).get());
  ASSERT_TRUE(client.AssertAsync(Sample()).get());
  const std::string want = std::string("norve-cpp/") + NORVE_VERSION_STRING + " libcurl/" +
                           curl_version_info(CURLVERSION_NOW)->version;
  ASSERT_EQ(server.RequestCount(), 4u);
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.HeaderCount("User-Agent"), 1u);
    EXPECT_EQ(req.Header("User-Agent").value_or(""), want) << req.method;
  }
}

// The Accept-Encoding line the SDK writes itself is the one libcurl would write for its own
// decoders (told apart by a plain libcurl request to the same server); a caller's own replaces it.
TEST(TransportHeaders, AcceptEncodingIsLibcurlsOwnUnlessTheCallerSendsOne) {
  ScriptedServer server;
  server.SetResponder([](const norve::testing::RecordedRequest& req) {
    return req.method == "POST" ? Reply::Raw(Created("h")) : Reply::Http(200, kSkepticBody);
  });
  {
    norve::detail::CurlEasy easy(curl_easy_init());
    ASSERT_NE(easy, nullptr);
    const std::string url = server.BaseURL() + "/raw";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t n, void*) { return size * n; });
    ASSERT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
  }
  auto client = norve::NewClient(server.BaseURL(), TestSigner());
  ASSERT_TRUE(client.Skeptic({"s", "p"}));
  ASSERT_TRUE(client.Assert(Sample()));
  norve::ClientOptions o;
  o.Headers = {{"accept-encoding", "identity"}};
  ASSERT_TRUE(norve::NewClient(server.BaseURL(), TestSigner(), o).Assert(Sample()));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto libcurls = requests[0].Header("Accept-Encoding");
  ASSERT_TRUE(libcurls);
  EXPECT_NE(*libcurls, "");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].HeaderCount("Accept-Encoding"), 1u);
    EXPECT_EQ(requests[i].Header("Accept-Encoding"), libcurls) << requests[i].method;
  }
  EXPECT_EQ(requests[3].HeaderCount("Accept-Encoding"), 1u) << requests[3].raw;
  EXPECT_EQ(requests[3].Header("Accept-Encoding").value_or(""), "identity");
}

// Sets environment variables for one scope (null: unset), as they were afterwards.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    for (auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Through a proxy from the environment the User-Agent is still sent once: to a plain http
// proxy (which forwards the request) and in a CONNECT (which goes without the SDK's header lines).
TEST(TransportHeaders, TheUserAgentGoesOnceThroughAProxyAndInItsConnect) {
  const std::string want = std::string("norve-cpp/") + NORVE_VERSION_STRING + " libcurl/" +
                           curl_version_info(CURLVERSION_NOW)->version;
  ScriptedServer proxy;
  proxy.SetResponder([](const norve::testing::RecordedRequest& req) {
    return req.method == "CONNECT" ? Reply::Http(403, "no") : Reply::Raw(Created("h"));
  });
  EnvironmentScope env({{"http_proxy", proxy.BaseURL().c_str()},
                        {"https_proxy", proxy.BaseURL().c_str()},
                        {"all_proxy", nullptr},
                        {"no_proxy", nullptr},
                        {"NO_PROXY", ""}});
  // The proxy answers for every host; the names below are never resolved here.
  auto plain = norve::NewClient("http://norve.invalid", TestSigner()).Assert(Sample());
  EXPECT_TRUE(plain) << plain.error().text();
  auto tls = norve::NewClient("https://norve.invalid", TestSigner()).Assert(Sample());
  EXPECT_FALSE(tls);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "CONNECT");
  for (const auto& req : requests) {
    EXPECT_EQ(req.HeaderCount("User-Agent"), 1u) << req.raw;
    EXPECT_EQ(req.Header("User-Agent").value_or(""), want) << req.method;
  }
  EXPECT_EQ(requests[0].HeaderCount("Accept-Encoding"), 1u) << requests[0].raw;
}

TEST(TransportOptions, ARefusedOptionFailsWithItsName) {
  norve::detail::CurlEasy easy(curl_easy_init());
  ASSERT_NE(easy, nullptr);
  struct Case {
    norve::Result<void> result;
    std::string name;
  };
  const std::vector<Case> cases = {
      {NORVE_SETOPT(easy.get(), CURLOPT_SSLVERSION, 999L), "CURLOPT_SSLVERSION"},
      {NORVE_SETOPT(easy.get(), static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L),
       "static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999)"},
      {NORVE_SETOPT(easy.get(), CURLOPT_PROTOCOLS_STR, "gopher-but-not-really"),
       "CURLOPT_PROTOCOLS_STR"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().code(), ErrorCode::Internal);
    EXPECT_EQ(c.result.error().text().rfind("libcurl refused option " + c.name + ": ", 0), 0u)
        << c.result.error().text();
  }
  EXPECT_TRUE(NORVE_SETOPT(easy.get(), CURLOPT_NOSIGNAL, 1L));

  CURLM* multi = curl_multi_init();
  auto refused = NORVE_MULTI_SETOPT(multi, static_cast<CURLMoption>(CURLOPTTYPE_LONG + 9999), 1L);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Internal);
  EXPECT_NE(refused.error().text().find("libcurl refused option"), std::string::npos);
  EXPECT_TRUE(NORVE_MULTI_SETOPT(multi, CURLMOPT_MAXCONNECTS, 4L));
  curl_multi_cleanup(multi);
}

}  // namespace
