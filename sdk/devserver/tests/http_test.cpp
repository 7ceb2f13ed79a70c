// The server's HTTP side over loopback: the hosts it answers for, HEAD wherever GET is, the
// headers of the page and of JSON replies, the log of recent exchanges, and the bearer token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <norve/norve.hpp>

#include "raw_http.hpp"
#include "server.hpp"

namespace {

using norve::devserver::Devserver;
using testsupport::BuildRequest;
using testsupport::RawExchange;

// `logRequests` only silences the request lines: `/v1/requests` still lists exchanges with it off,
// as RecentRequests shows.
norve::devserver::ServerOptions quiet() {
  norve::devserver::ServerOptions o;
  o.logRequests = false;
  o.threads = 2;
  return o;
}

// `more` goes in as it is, so each header line in it must bring its own "\r\n". The host is not
// checked either, which lets a test send a malformed one such as "a b".
std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& more = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + more +
         "Connection: close\r\n\r\n";
}

// The value of a header line of the reply ("" when absent).
std::string header(const testsupport::RawReply& reply, const std::string& name) {
  // Only the part before the blank line is searched, so text in the body cannot pass for a header.
  // Without a blank line `end` is `npos` and the whole reply is taken.
  std::size_t end = reply.whole.find("\r\n\r\n");
  std::string head = reply.whole.substr(0, end);
  // The leading "\r\n" ties the match to the start of a line and passes over the status line. The
  // name must be given in the case the server writes it.
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 stands for the "\r\n" before the name and the ": " after it: for "Allow" the value
  // starts 5 + 4 = 9 characters on.
  at += name.size() + 4;
  // The last header has no "\r\n" left in `head`. `find` then gives `npos`, the length becomes
  // huge, and `substr` stops at the end of the text.
  return head.substr(at, head.find("\r\n", at) - at);
}

std::shared_ptr<const norve::Signer> newSigner() {
  // `ASSERT_TRUE` would not compile here, since it returns without a value and this function
  // returns one.
  auto s = norve::GenerateSigner();
  EXPECT_TRUE(s);
  return *s;
}

TEST(Http, HostsAnswered) {
  auto options = quiet();
  options.allowedHosts = {"dev.example"};
  // Port 0 lets the system choose a free port, so the real one must be asked of the server before
  // any request or base URL is built.
  Devserver server("127.0.0.1", 0, options);
  const std::string port = std::to_string(server.port());
  const struct {
    const char* host;
    const char* target;
    int status;
  } cases[] = {
      {"localhost", "/v1/stats", 200},
      {"127.0.0.1", "/v1/stats", 200},
      {"[::1]", "/v1/stats", 200},
      {"dev.example", "/v1/stats", 200},
      {"DEV.EXAMPLE.", "/", 200},
      {"rebind.attacker.example", "/v1/stats", 421},
      {"rebind.attacker.example", "/", 421},  // the dashboard too
      {"rebind.attacker.example", "/v1/pairs", 421},
      {"192.168.1.1", "/v1/stats", 421},
  };
  for (const auto& c : cases) {
    std::string host = std::string(c.host) + ":" + port;
    auto reply = RawExchange(server.port(), request("GET", c.target, host));
    EXPECT_EQ(reply.status, c.status) << c.host << c.target;
    if (c.status == 421) {
      EXPECT_NE(reply.body.find("\"code\":\"HOST_NOT_ALLOWED\""), std::string::npos) << reply.body;
      // The refusal tells the user which flag would admit the host, and names the host just as it
      // was sent, without its port.
      EXPECT_NE(reply.body.find("--allowed-host " + std::string(c.host)), std::string::npos)
          << reply.body;
    }
  }
  // A refused host does not end the connection: the next request on it is answered.
  auto two = RawExchange(server.port(), "GET /v1/stats HTTP/1.1\r\nHost: evil.example\r\n\r\n" +
                                            request("GET", "/v1/stats", "localhost"));
  // `status` is that of the first reply. The second can only be found in the whole text, and since
  // the first reply is a 421, a "200 OK" must belong to the second. The first request leaves out
  // "Connection: close", which would have ended the connection.
  EXPECT_EQ(two.status, 421);
  EXPECT_NE(two.whole.find("HTTP/1.1 200 OK"), std::string::npos) << two.whole;

  // The SDK sends the base URL's host, which is answered.
  auto client = norve::NewClient("http://127.0.0.1:" + port, newSigner());
  EXPECT_TRUE(client.Assert(
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build()));
}

TEST(Http, ListeningOnEveryInterfaceAnswersTheAddressUsed) {
  Devserver server("", 0, quiet());  // every interface
  // The loopback address is the one a test can reach; a foreign name is still refused.
  EXPECT_EQ(RawExchange(server.port(), request("GET", "/v1/stats", "127.0.0.1")).status, 200);
  EXPECT_EQ(RawExchange(server.port(), request("GET", "/v1/stats", "my.lan")).status, 421);
}

TEST(Http, HeadWhereverGetIs) {
  Devserver server("127.0.0.1", 0, quiet());
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(server.port()), newSigner());
  // One assertion is stored so that the `/v1/skeptic` target for "p" has something to find. The
  // one for "none" and `/nowhere` check HEAD on error replies as well.
  ASSERT_TRUE(client.Assert(
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build()));
  for (const char* target :
       {"/", "/dashboard.js", "/dashboard.css", "/favicon.svg", "/favicon.ico", "/v1/stats",
        "/v1/pairs", "/v1/requests", "/v1/skeptic?subject=s&predicate=p",
        "/v1/skeptic?subject=s&predicate=none", "/nowhere"}) {
    auto get = RawExchange(server.port(), request("GET", target, "localhost"));
    auto head = RawExchange(server.port(), request("HEAD", target, "localhost"));
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(header(head, "Content-Type"), header(get, "Content-Type")) << target;
    // A reply to HEAD has no body, yet its `Content-Length` is the size GET would send, which is
    // why the two lengths are compared below.
    EXPECT_EQ(head.body, "") << target;
    // /v1/requests grows between the two; the others are the same reply.
    if (std::string(target) != "/v1/requests") {
      EXPECT_EQ(header(head, "Content-Length"), header(get, "Content-Length")) << target;
    }
  }
  auto post = RawExchange(server.port(), request("POST", "/v1/stats", "localhost"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  // HEAD is allowed only where GET is. `/v1/assert` takes POST alone, so HEAD gets a 405 there,
  // and `Allow` must not offer it.
  auto head = RawExchange(server.port(), request("HEAD", "/v1/assert", "localhost"));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(header(head, "Allow"), "POST");
}

TEST(Http, PageAndJSONHeaders) {
  Devserver server("127.0.0.1", 0, quiet());
  auto page = RawExchange(server.port(), request("GET", "/", "localhost"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(header(page, "Cross-Origin-Resource-Policy"), "same-origin");
  // Only one directive is looked for in this header and the next, so others can be added to either
  // without touching the test.
  EXPECT_NE(header(page, "Permissions-Policy").find("camera=()"), std::string::npos);
  EXPECT_NE(header(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // Every JSON reply, success or refusal, and the refusals made before routing.
  for (const std::string& r :
       {request("GET", "/v1/stats", "localhost"), request("GET", "/v1/nowhere", "localhost"),
        request("GET", "/v1/stats", "evil.example"), request("GET", "/v1/stats", "a b"),
        std::string("GET /v1/stats HTTP/1.1\r\nX: ") + std::string(64 << 10, 'x') + "\r\n\r\n"}) {
    // The last request has a header value of 64 << 10 = 65536 bytes and no `Host` line, so it
    // covers a reply made when the request's head is itself refused.
    auto reply = RawExchange(server.port(), r);
    EXPECT_EQ(header(reply, "Content-Type"), "application/json") << reply.whole.substr(0, 200);
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << reply.whole.substr(0, 200);
  }
}

TEST(Http, RecentRequests) {
  Devserver server("127.0.0.1", 0, quiet());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto signer = newSigner();
  auto client = norve::NewClient(base, signer);
  auto a = norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build();
  ASSERT_TRUE(client.Assert(a));
  auto forged = a;
  forged.Subject = "forged";
  auto message = norve::CanonicalMessage(a);
  ASSERT_TRUE(message);
  // The signature is a real one by the right key, but over the message of `a`, whose subject is
  // "s". Put on an assertion with the subject "forged" it no longer fits, and that gives the 401.
  forged.Signatures = {signer->CreateSignature(*message)};
  auto refused = RawExchange(server.port(), BuildRequest("POST", "/v1/assert", signer->PublicKey(),
                                                         *norve::ToJSON(forged)));
  ASSERT_EQ(refused.status, 401);
  // Query, headers and body are never kept.
  RawExchange(server.port(), request("GET", "/v1/skeptic?subject=query-secret&predicate=p",
                                     "localhost", "Authorization: Bearer header-secret\r\n"));
  RawExchange(server.port(), request("GET", "/v1/stats", "evil.example"));
  RawExchange(server.port(), "GET /v1/stats HTTP/1.1\r\nHost: a b\r\n\r\n");

  auto reply = RawExchange(server.port(), request("GET", "/v1/requests", "localhost"));
  ASSERT_EQ(reply.status, 200);
  // "secret" is part of both the query value and the header value sent above, and "forged" occurs
  // only in the refused body, so these two searches cover query, headers and body.
  EXPECT_EQ(reply.body.find("secret"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("forged"), std::string::npos) << reply.body;
  auto log = nlohmann::json::parse(reply.body);
  const auto& got = log["requests"];
  // The five are the stored assertion, the forged one, the skeptic query and the two refused
  // hosts. Each `ASSERT` and request above counts on this order, so a new request there shifts the
  // table and the ids below.
  ASSERT_EQ(got.size(), 5u) << reply.body;  // not the read of the log itself
  const struct {
    const char* method;
    const char* path;
    int status;
    // These are JSON values so that `nullptr` compares equal to a JSON null and a string to a JSON
    // string.
    nlohmann::json code, agent;
  } expected[] = {
      {"GET", "/v1/stats", 400, "BAD_REQUEST", nullptr},
      {"GET", "/v1/stats", 421, "HOST_NOT_ALLOWED", nullptr},
      {"GET", "/v1/skeptic", 404, "NOT_FOUND", nullptr},
      {"POST", "/v1/assert", 401, "BAD_SIGNATURE", signer->PublicKey()},
      {"POST", "/v1/assert", 201, nullptr, signer->PublicKey()},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["method"], expected[i].method);
    EXPECT_EQ(got[i]["path"], expected[i].path);
    EXPECT_EQ(got[i]["status"], expected[i].status);
    EXPECT_EQ(got[i]["code"], expected[i].code);
    // The agent is the key the request claimed: it is listed for the forged assertion too,
    // although its signature was refused.
    EXPECT_EQ(got[i]["agent"], expected[i].agent);
    // Newest first, so the ids fall from 5 at index 0 to 1 at index 4.
    EXPECT_EQ(got[i]["id"], 5 - i);
    // The bound is in milliseconds since 1970 and lies in late 2023. A time in seconds would be
    // about a thousand times too small and fail here.
    EXPECT_GT(got[i]["time"].get<std::uint64_t>(), 1'700'000'000'000u);
  }
  EXPECT_EQ(log["last"], 5);
  // Polling asks for what is new.
  auto since = RawExchange(server.port(), request("GET", "/v1/requests?since=4", "localhost"));
  // Reading the log did not add to it, so 5 is still the last id and `since=4` leaves just that
  // one.
  ASSERT_EQ(nlohmann::json::parse(since.body)["requests"].size(), 1u) << since.body;
  EXPECT_EQ(RawExchange(server.port(), request("GET", "/v1/requests?since=x", "localhost")).status,
            400);
}

// Owns a file in the temporary directory for as long as the object lives. The name and the process
// id make up the path, so two objects in one test need different names.
class TokenFile {
 public:
  TokenFile(const std::string& name, const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("devserver_http_" + name + "_" + std::to_string(::getpid()))) {
    // The stream is a temporary and closes with this statement, so a server started afterwards
    // reads the whole text.
    std::ofstream(path_) << text;
  }
  ~TokenFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(Http, BearerToken) {
  const std::string token = "Zm9vYmFyLXRva2VuLTEyMw==";
  TokenFile file("token", token + "\n");
  auto options = quiet();
  // The token is read when the server starts, so the file must already exist here. Declared before
  // the server, it is also removed after the server is gone.
  options.authTokenFile = file.path();
  Devserver server("127.0.0.1", 0, options);
  const struct {
    const char* name;
    std::string target, authorization;
    int status;
  } cases[] = {
      {"missing", "/v1/stats", "", 401},
      {"wrong", "/v1/stats", "Bearer " + token.substr(1), 401},
      {"another scheme", "/v1/stats", "Basic " + token, 401},
      {"right", "/v1/stats", "Bearer " + token, 200},
      {"scheme in small letters", "/v1/pairs", "bearer " + token, 200},
      {"every /v1/ path", "/v1/nowhere", "", 401},
      {"the log of requests too", "/v1/requests", "", 401},
      {"the page asks for none", "/", "", 200},
      {"nor does its script", "/dashboard.js", "", 200},
  };
  for (const auto& c : cases) {
    // With no authorization the header line is left out altogether, not sent empty.
    std::string more = c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n";
    auto reply = RawExchange(server.port(), request("GET", c.target, "localhost", more));
    // `/v1/nowhere` gives 401 and not 404: without the token, a client does not learn which `/v1/`
    // paths exist.
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.whole;
    if (c.status == 401) {
      EXPECT_NE(reply.body.find("\"code\":\"UNAUTHENTICATED\""), std::string::npos) << reply.body;
      EXPECT_EQ(header(reply, "WWW-Authenticate"), "Bearer realm=\"norve-devserver\"");
      // The text searched for is the tail shared by the right token and the wrong one, so a reply
      // that echoed either would be caught.
      EXPECT_EQ(reply.whole.find(token.substr(1)), std::string::npos);
    }
  }
  // The SDK, which sends no token on this branch, is told why.
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(server.port()), newSigner());
  auto refused = client.Assert(
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build());
  ASSERT_FALSE(refused);
  // `api()` is null when the error did not come from a server's reply, so this must hold before
  // the lines below dereference it.
  ASSERT_NE(refused.error().api(), nullptr) << refused.error().text();
  EXPECT_EQ(refused.error().api()->StatusCode, 401);
  EXPECT_EQ(refused.error().api()->Code, "UNAUTHENTICATED");
  // The refusal comes before anything is stored.
  EXPECT_EQ(server.stats().assertions, 0u);

  // A token file that is not one token stops the start-up, naming the file only.
  TokenFile bad("bad_token", "two words");
  auto badOptions = quiet();
  badOptions.authTokenFile = bad.path();
  // `Start` hands back the failure as a value, so its text can be examined.
  auto failed = Devserver::Start("127.0.0.1", 0, badOptions);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find(bad.path()), std::string::npos) << failed.error().text();
  // The file's own name has "token" in it but not "words", so finding "words" would mean that the
  // content had leaked into the message.
  EXPECT_EQ(failed.error().text().find("words"), std::string::npos) << failed.error().text();
}

}  // namespace
