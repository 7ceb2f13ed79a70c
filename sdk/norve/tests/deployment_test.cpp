// The SDK in a real deployment: https with a CA of the caller's, client certificates, headers of
// the caller's own, HTTP/2 and forward proxies, against Debian's nginx in front of the local
// server and Debian's tinyproxy (testing/gateway.hpp). Also the `norve` command's flags for them.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"
#include "http.hpp"
#include "norve/norve.hpp"
#include "process.hpp"
#include "scripted_server.hpp"
#include "support.hpp"
#include "testing.hpp"
#include "tls.hpp"

namespace {

using norve::ErrorCode;
using norve::testing::Gateway;
using Site = Gateway::Site;
using norve::test::kSourceHash;
using norve::test::TestSigner;

// One gateway for the whole program: making certificates and starting nginx is the slow part.
class Deployment : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the fixture's first test and its counterpart once after the
  // last, so stored assertions and nginx's log lines carry over from one test to the next. Tests
  // therefore take a count first and compare differences, not totals.
  static void SetUpTestSuite() { gateway_ = new Gateway(DEVSERVER_PATH); }
  static void TearDownTestSuite() {
    delete gateway_;
    // Cleared so that a repeated run of the suite in one process starts again from a null pointer
    // and not from a deleted gateway.
    gateway_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test's body from running, so a gateway that did not start
  // is told in its own words and not as a string of odd mismatches.
  void SetUp() override { ASSERT_TRUE(gateway_->Started()) << gateway_->Failure(); }

  // Valid only between the two suite hooks, since it dereferences the pointer they set and clear.
  static Gateway& gateway() { return *gateway_; }
  static const norve::testing::TestCertificates& certs() { return gateway_->Certificates(); }

  // A new assertion each time: the server refuses one it holds already.
  static norve::Assertion Fresh(const std::string& what) {
    // One counter serves all names and lives as long as the program, so the number tells the order
    // of calls and not the count per name: Fresh("sync") may give "sync-0" and the next
    // Fresh("async") "async-1". It is atomic, so calls from several threads would still get
    // different numbers.
    static std::atomic<int> n{0};
    return norve::NewAssertion(what + "-" + std::to_string(n++), "deployment_test")
        .WithText("v")
        .WithSourceHash(kSourceHash)
        .Build();
  }

  // Sets the gateway's CA and leaves the other options at their defaults; tests add to the
  // returned copy what they are about.
  static norve::ClientOptions Trusting() {
    norve::ClientOptions o;
    o.CaFile = certs().caFile;
    return o;
  }

  // The assertions the local server holds, asked over plain HTTP.
  static long Stored() {
    auto client = norve::NewClient(gateway().DevserverURL(), TestSigner());
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string url = gateway().DevserverURL() + "/v1/stats";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" turns proxies off for all hosts, so this count is asked directly whatever the proxy
    // variables in the environment say.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
          // libcurl may hand over the body in several pieces, so each is appended. Returning
          // another number than the bytes given would make libcurl abort the transfer. The plus
          // sign before the lambda turns it into a plain function pointer, which the variadic
          // curl_easy_setopt needs.
          static_cast<std::string*>(out)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return -1;
    const auto at = body.find("\"assertions\":");
    // 13 is the length of the searched text: ten letters, two quotes and a colon. From
    // `"assertions":42,` atol thus starts at 42 and stops at the comma.
    return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 13);
  }

 private:
  static inline Gateway* gateway_ = nullptr;
};

// What a call ended with, for a table to compare: "ok HTTP/<version>" or the error's code and
// text.
struct Ending {
  // Empty after a success, as is `code`: a success is told by the absent code, not by a text.
  std::string text;
  std::optional<ErrorCode> code;
  // In libcurl's style of two digits, 20 for HTTP/2 and 11 for HTTP/1.1; it stays 0 when no
  // exchange was recorded.
  int version = 0;
};

// Takes the version before looking at the outcome, so a call that failed after a reply, such as a
// 400, still shows which protocol the reply came over. With several records the last one counts.
Ending EndingOf(const norve::Result<std::string>& r, const std::vector<norve::ExchangeInfo>& x) {
  Ending e;
  if (!x.empty()) e.version = x.back().HttpVersion;
  if (r) return e;
  e.text = r.error().text();
  e.code = r.error().code();
  return e;
}

// ---------------------------------------------------------------------------------------------
// Trust, certificates and protocol versions: each case once synchronously, once in flight.

TEST_F(Deployment, EachCertificateCaseEndsAsItSays) {
  const auto& c = certs();
  const std::string kTls = "norve: request failed: TLS: ";
  // This file exists and can be read but holds no certificate, so it passes the check of the
  // options and fails only when the TLS library loads it. That is why its expected text starts
  // with the TLS prefix, while a missing file's starts with "invalid client options".
  const std::string garbage = c.dir + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    const char* name;
    Site site;
    // Applied to default options, so a row that sets nothing tries the system's trust store alone.
    std::function<void(norve::ClientOptions&)> set;
    std::optional<ErrorCode> code;  // empty: stored
    std::string text;               // the error's text begins so
    int version = 0;                // of the exchange, when one came
  };
  const auto ca = [&](norve::ClientOptions& o) { o.CaFile = c.caFile; };
  // A row without a version expects no exchange at all: the call ended in the options' check or
  // the handshake. The site that asks for a client certificate is different: nginx completes the
  // handshake and answers 400 over HTTP/2, so that row expects an Api error and version 20. The
  // refused redirect also has version 20, because the reply that carried it did arrive.
  const std::vector<Case> cases = {
      {"trusted CA, HTTP/2", Site::Http2, ca, std::nullopt, "", 20},
      {"trusted CA, HTTP/1.1 only", Site::Http11, ca, std::nullopt, "", 11},
      {"trusted CA folder", Site::Http2, [&](auto& o) { o.CaPath = c.caPath; }, std::nullopt, "",
       20},
      {"the system's store alone", Site::Http2, [](auto&) {}, ErrorCode::Unavailable,
       kTls + "certificate is not trusted"},
      {"another CA", Site::Http2, [&](auto& o) { o.CaFile = c.otherCaFile; },
       ErrorCode::Unavailable, kTls + "certificate is not trusted"},
      {"a certificate for another name", Site::OtherName, ca, ErrorCode::Unavailable,
       kTls + "host name does not match the certificate"},
      {"an expired certificate", Site::Expired, ca, ErrorCode::Unavailable,
       kTls + "certificate has expired"},
      {"a self-signed leaf", Site::SelfSigned, ca, ErrorCode::Unavailable,
       kTls + "certificate is not trusted (it is self-signed)"},
      {"TLS 1.1 only", Site::Tls11Only, ca, ErrorCode::Unavailable,
       kTls + "the server offers no TLS version of 1.2 or later"},
      {"client certificate asked, none given", Site::ClientCertRequired, ca, ErrorCode::Api,
       "norve API error [400]: UNKNOWN - ", 20},
      {"client certificate and key", Site::ClientCertRequired,
       [&](auto& o) {
         // Certificate and key come from two files here; the next row leaves the key's option
         // unset and relies on the key being found in the certificate's file.
         o.CaFile = c.caFile;
         o.ClientCertFile = c.clientCert;
         o.ClientKeyFile = c.clientKey;
       },
       std::nullopt, "", 20},
      {"client certificate with its key in one file", Site::ClientCertRequired,
       [&](auto& o) {
         o.CaFile = c.caFile;
         o.ClientCertFile = c.clientBundle;
       },
       std::nullopt, "", 20},
      {"a server's certificate as the client's, without its key", Site::ClientCertRequired,
       [&](auto& o) {
         // With no key option and no key in the certificate's file, the failure lies with the
         // caller's settings, so it is InvalidArgument and not Unavailable.
         o.CaFile = c.caFile;
         o.ClientCertFile = c.serverCert;
       },
       ErrorCode::InvalidArgument, kTls + "cannot use the client certificate or its key: "},
      {"a client key that is encrypted", Site::ClientCertRequired,
       [&](auto& o) {
         // The options give no passphrase for this key, so it cannot be loaded, and the call ends
         // as it does for a missing key.
         o.CaFile = c.caFile;
         o.ClientCertFile = c.clientCert;
         o.ClientKeyFile = c.clientKeyEncrypted;
       },
       ErrorCode::InvalidArgument, kTls + "cannot use the client certificate or its key: "},
      {"an https to http redirect", Site::RedirectToHttp, ca, ErrorCode::InvalidReply,
       "norve: request failed: refused a redirect from https to http://127.0.0.1:", 20},
      {"a CA file that is not one", Site::Http2, [&](auto& o) { o.CaFile = garbage; },
       ErrorCode::InvalidArgument, kTls + "cannot use the CA file or folder: "},
      {"a CA file that is missing", Site::Http2, [&](auto& o) { o.CaFile = c.dir + "/none.pem"; },
       ErrorCode::InvalidArgument,
       "norve: invalid client options: CaFile: cannot read \"" + c.dir +
           "/none.pem\": No such file or directory"},
      {"a CA folder that is a file", Site::Http2, [&](auto& o) { o.CaPath = c.caFile; },
       ErrorCode::InvalidArgument,
       "norve: invalid client options: CaPath: cannot read \"" + c.caFile + "\": not a folder"},
      {"a CA file that is a folder", Site::Http2, [&](auto& o) { o.CaFile = c.caPath; },
       ErrorCode::InvalidArgument,
       "norve: invalid client options: CaFile: cannot read \"" + c.caPath + "\": it is a folder"},
      {"a client key without its certificate", Site::ClientCertRequired,
       [&](auto& o) {
         o.CaFile = c.caFile;
         o.ClientKeyFile = c.clientKey;
       },
       ErrorCode::InvalidArgument,
       "norve: invalid client options: ClientKeyFile is given without ClientCertFile"},
      {"a client certificate that is missing", Site::ClientCertRequired,
       [&](auto& o) {
         o.CaFile = c.caFile;
         o.ClientCertFile = c.dir + "/none.pem";
       },
       ErrorCode::InvalidArgument, "norve: invalid client options: ClientCertFile: cannot read"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Read anew for each row, because the rows that succeed add to the server's count.
    const long before = Stored();
    std::mutex mu;
    // Declared before the client, as is the mutex, so that the client, which holds a callback
    // referring to both, is destroyed first.
    std::vector<norve::ExchangeInfo> seen;
    norve::ClientOptions options;
    k.set(options);
    // The lock lets the callback run on whichever thread finishes the exchange, which for the
    // asynchronous call need not be this one.
    options.OnExchange = [&](const norve::ExchangeInfo& x) {
      std::lock_guard lock(mu);
      seen.push_back(x);
    };
    auto client = norve::NewClient(gateway().URL(k.site), TestSigner(), options);
    const auto sync = client.Assert(Fresh("sync"));
    const Ending s = EndingOf(sync, seen);
    // Without this, the synchronous call's record would lend its version to an asynchronous call
    // that recorded none. Reading the list after get() counts on the record being made before the
    // future is ready.
    seen.clear();
    const auto async = client.AssertAsync(Fresh("async")).get();
    const Ending a = EndingOf(async, seen);
    for (const Ending& e : {s, a}) {
      EXPECT_EQ(e.code, k.code) << e.text;
      // Compares only the beginning, since some texts end in details such as a port or the TLS
      // library's own words. For the rows that expect success the beginning is empty and matches
      // any text, so there the check of the code decides.
      EXPECT_EQ(e.text.substr(0, k.text.size()), k.text);
      EXPECT_EQ(e.version, k.version);
    }
    // A success stores two assertions, one from each call; a failure must leave the server's count
    // as it was.
    EXPECT_EQ(Stored() - before, k.code ? 0 : 2);
  }
}

// The SDK's verdict on each certificate agrees with OpenSSL's own check of it (`openssl s_client`,
// a client apart from libcurl), read as the same class of failure.
TEST_F(Deployment, EachVerdictAgreesWithOpensslsOwnCheck) {
  // Several of OpenSSL's codes share one text because the SDK tells fewer classes apart. Key 0
  // stands for a run in which no verification error was printed, and its empty text means that the
  // SDK must succeed.
  const std::map<int, std::string> classOf = {
      {0, ""},
      {10, "TLS: certificate has expired"},
      {18, "TLS: certificate is not trusted (it is self-signed)"},
      {2, "TLS: certificate is not trusted"},
      {19, "TLS: certificate is not trusted"},
      {20, "TLS: certificate is not trusted"},
      {21, "TLS: certificate is not trusted"},
      {62, "TLS: host name does not match the certificate"},
      {64, "TLS: host name does not match the certificate"},
  };
  struct Case {
    Site site;
    std::string ca;  // "" for the system's store
  };
  const std::vector<Case> cases = {
      {Site::Http2, certs().caFile},      {Site::Http2, ""},
      {Site::Http2, certs().otherCaFile}, {Site::OtherName, certs().caFile},
      {Site::Expired, certs().caFile},    {Site::SelfSigned, certs().caFile}};
  for (const Case& k : cases) {
    SCOPED_TRACE(gateway().URL(k.site) + " with CA " + (k.ca.empty() ? "(system)" : k.ca));
    // `-verify_ip` adds the check of the address against the certificate; without it s_client
    // checks only the chain, and the certificate for another name would pass.
    // `-verify_return_error` makes it end the handshake at a verification error, where it would
    // otherwise go on.
    std::vector<std::string> argv = {"/usr/bin/openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(gateway().Port(k.site)),
                                     "-verify_ip",
                                     "127.0.0.1",
                                     "-verify_return_error"};
    // Without the flag s_client falls back to its default store, which matches what an empty
    // CaFile means to the SDK below.
    if (!k.ca.empty()) argv.insert(argv.end(), {"-CAfile", k.ca});
    const auto run = testsupport::RunProgram(argv, std::chrono::seconds(20));
    // Both streams are searched, so it does not matter which of them the error line goes to.
    const std::string all = run.out + run.err;
    const std::string mark = "verify error:num=";
    const auto at = all.find(mark);
    // From "verify error:num=20:unable to get..." atoi reads 20 and stops at the colon. Only the
    // first such line counts, and none at all gives 0.
    const int num = at == std::string::npos ? 0 : std::atoi(all.c_str() + at + mark.size());
    // A code outside the map ends the test here with OpenSSL's whole output, before the lookup
    // with at() could throw.
    ASSERT_TRUE(classOf.count(num)) << "openssl said " << num << ":\n" << all;
    norve::ClientOptions o;
    o.CaFile = k.ca;
    auto r = norve::NewClient(gateway().URL(k.site), TestSigner(), o).Assert(Fresh("verdict"));
    const std::string expected = classOf.at(num);
    if (expected.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // The whole text must match, not only its beginning, so "not trusted" and "not trusted (it
      // is self-signed)" cannot pass for each other.
      EXPECT_EQ(r.error().text(), "norve: request failed: " + expected) << "openssl: " << num;
    }
  }
}

// The site that the SDK refuses for its TLS 1.1 does serve a client that accepts TLS 1.1, so the
// refusal above is the client's own.
TEST_F(Deployment, TheTls11SiteServesAClientThatTakesTls11) {
  // The two TLS flags pin the handshake to 1.1 exactly. Security level 0 is needed because OpenSSL
  // 3 refuses TLS 1.1 at higher levels. With the body sent to /dev/null, standard output holds
  // just the status, which is what the test compares.
  auto run = testsupport::RunProgram({"/usr/bin/curl", "-sS", "--noproxy", "*", "--cacert",
                                      certs().caFile, "--tlsv1.1", "--tls-max", "1.1", "--ciphers",
                                      "DEFAULT@SECLEVEL=0", "-o", "/dev/null", "-w", "%{http_code}",
                                      gateway().URL(Site::Tls11Only) + "/"});
  EXPECT_EQ(run.out, "200") << run.err;
}

// ---------------------------------------------------------------------------------------------
// HTTP/2: many calls in flight share at most MaxConnections connections.

TEST_F(Deployment, AThousandCallsOverHttp2UseAtMostMaxConnections) {
  constexpr std::size_t kMax = 8;
  constexpr int kCalls = 1000;
  const long before = Stored();
  // nginx has served other tests too, so the connections of this one are a difference between two
  // readings.
  const std::size_t servedBefore = gateway().ConnectionsServed(Site::Http2);
  std::mutex mu;
  // A multiset keeps one entry for each exchange, so its size counts the exchanges and count(20)
  // those over HTTP/2. Both being 1000 shows that no call fell back to HTTP/1.1 and none was
  // recorded twice.
  std::multiset<int> versions;
  norve::ClientOptions options = Trusting();
  options.MaxConnections = kMax;
  options.OnExchange = [&](const norve::ExchangeInfo& x) {
    std::lock_guard lock(mu);
    versions.insert(x.HttpVersion);
  };
  auto client = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), options);

  // `ss` looks at the connections while the calls run.
  std::atomic<bool> running{true};
  // Not atomic: only the watcher writes it while it runs, and this thread reads it after join(),
  // which orders the two.
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (running.load()) {
      // A sample every few milliseconds can miss a short peak, so the test does not rest on it
      // alone; the SDK's own peak and nginx's count are compared as well.
      peak = std::max(peak, Gateway::EstablishedTo(gateway().Port(Site::Http2)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::future<norve::Result<std::string>>> pending;
  // All the calls are started before the first get(), so they overlap; waiting for each in turn
  // would need one connection only and prove nothing about the limit.
  for (int i = 0; i < kCalls; ++i) pending.push_back(client.AssertAsync(Fresh("many")));
  std::set<std::string> hashes;
  for (auto& f : pending) {
    auto hash = f.get();
    ASSERT_TRUE(hash) << hash.error().text();
    hashes.insert(*hash);
  }
  // Must come before join(), since the watcher's loop ends only when it sees this flag.
  running = false;
  watcher.join();

  // A thousand different hashes mean that no two calls were given the same reply, which mixed-up
  // HTTP/2 streams could cause.
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(Stored() - before, kCalls);
  EXPECT_EQ(versions.count(20), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(kCalls));
  // Shows that the watcher saw the connections at all; a peak of 0 would meet the upper limit
  // without having measured anything.
  EXPECT_GE(peak, 1u);
  EXPECT_LE(peak, kMax);
  EXPECT_LE(norve::detail::PeakConnectionsForTesting(client), kMax);
  // The strictest of the three limits: it counts the connections opened over the whole run, so
  // closing one and opening another would show here even if no more than eight were ever open
  // together.
  EXPECT_LE(gateway().ConnectionsServed(Site::Http2) - servedBefore, kMax);
}

// The reply rules hold over HTTP/2 as over HTTP/1.1: a reply past MaxReplyBytes, an error body.
TEST_F(Deployment, TheReplyRulesHoldOverHttp2) {
  for (Site site : {Site::Http2, Site::Http11}) {
    SCOPED_TRACE(site == Site::Http2 ? "HTTP/2" : "HTTP/1.1");
    norve::ClientOptions o = Trusting();
    // Far below the length of a reply to a stored assertion, which has to carry its hash, so an
    // otherwise good reply trips the limit.
    o.MaxReplyBytes = 8;
    auto r = norve::NewClient(gateway().URL(site), TestSigner(), o).Assert(Fresh("big"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ReplyTooLarge) << r.error().text();
    EXPECT_EQ(r.error().text(),
              "norve: failed to read response: reply body is larger than 8 bytes "
              "(ClientOptions::MaxReplyBytes)");
    // Made with new options and not with `o`, whose limit of 8 bytes would stand in the way of
    // reading the error's body.
    auto missing =
        norve::NewClient(gateway().URL(site), TestSigner(), Trusting()).Skeptic({"none", "none"});
    ASSERT_FALSE(missing);
    // api() is null when the failure was not an error reply from the server, so this is checked
    // before the status and code are read through it.
    ASSERT_NE(missing.error().api(), nullptr) << missing.error().text();
    EXPECT_EQ(missing.error().api()->StatusCode, 404);
    EXPECT_EQ(missing.error().api()->Code, "NOT_FOUND");
  }
}

// ---------------------------------------------------------------------------------------------
// Headers of the caller's own.

TEST_F(Deployment, HeadersReachTheServer) {
  const long before = Stored();
  norve::ClientOptions without = Trusting();
  auto refused =
      norve::NewClient(gateway().URL(Site::Auth), TestSigner(), without).Assert(Fresh("no-token"));
  // The same site refuses a call without the token, which shows that the successes below are due
  // to the header.
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().api(), nullptr) << refused.error().text();
  EXPECT_EQ(refused.error().api()->StatusCode, 401);
  EXPECT_EQ(refused.error().api()->Code, "UNAUTHENTICATED");

  norve::ClientOptions with = Trusting();
  with.Headers = {{"Authorization", "Bearer " + gateway().Token()}, {"X-Norve-Test", "lab 7"}};
  with.UserAgentProduct = "myagent/1.2";
  auto client = norve::NewClient(gateway().URL(Site::Auth), TestSigner(), with);
  const std::size_t logged = gateway().AccessLogOf(1).size();  // the refusal's line
  auto stored = client.Assert(Fresh("token"));
  EXPECT_TRUE(stored) << stored.error().text();
  auto async = client.AssertAsync(Fresh("token")).get();
  EXPECT_TRUE(async) << async.error().text();
  // Fresh numbers all names from one counter, so a subject "token-0" need not exist. An analysis
  // and an API error are both accepted, as either is an answer from the server.
  auto analysis = client.Skeptic({"token-0", "deployment_test"});
  EXPECT_TRUE(analysis || analysis.error().api() != nullptr) << analysis.error().text();
  // Two, for the synchronous and the asynchronous assertion; the refused one and the query store
  // nothing.
  EXPECT_EQ(Stored() - before, 2);

  // nginx saw the other header and the agent's product before the SDK's own.
  const auto log = gateway().AccessLogOf(logged + 3);
  // One line for each of the three calls. The exact count also shows that none was sent twice, and
  // it guards the index arithmetic of the loop below.
  ASSERT_EQ(log.size(), logged + 3);
  for (std::size_t i = log.size() - 3; i < log.size(); ++i) {
    // The opening quote ties the caller's product to the start of the logged field, so the order
    // is checked and not only the presence.
    EXPECT_NE(log[i].find("\"myagent/1.2 norve-cpp/"), std::string::npos) << log[i];
    EXPECT_NE(log[i].find(" libcurl/"), std::string::npos) << log[i];
    EXPECT_NE(log[i].find("\"lab 7\""), std::string::npos) << log[i];
  }
}

TEST_F(Deployment, ABadHeaderFailsEveryCallAndNothingIsSent) {
  const std::string kPrefix = "norve: invalid client options: ";
  struct Case {
    std::string name, value, text;
  };
  // The faulty header is always the second of two, hence Headers[1], counted from 0. The rows are
  // malformed names, values with control characters, and names the SDK sets itself, which are
  // matched without regard to case ("host", "X-AGENT-ID"). Unprintable bytes are shown escaped, so
  // a space in a name becomes \x20. The NUL row gives its length, 8, because a string built from
  // the bare literal would end before the NUL.
  const std::vector<Case> cases = {
      {"Bad Name", "v", "Headers[1]: \"Bad\\x20Name\" is not a valid header name"},
      {"", "v", "Headers[1]: \"\" is not a valid header name"},
      {"X-Line\r\nInjected", "v", "Headers[1]: \"X-Line\\x0d\\x0aInjected\" is not a valid"},
      {"X-Secret", "s3cr3t\r\nX-Injected: 1", "Headers[1]: the value of \"X-Secret\" holds a"},
      {"X-Secret", "s3cr3t\nX", "Headers[1]: the value of \"X-Secret\" holds a"},
      {"X-Secret", std::string("s3cr3t\0x", 8), "Headers[1]: the value of \"X-Secret\" holds a"},
      {"X-Secret", "s3cr3t\x7f", "Headers[1]: the value of \"X-Secret\" holds a"},
      {"host", "evil.example", "Headers[1]: \"host\" is set by the SDK itself"},
      {"Content-Length", "0", "Headers[1]: \"Content-Length\" is set by the SDK itself"},
      {"Content-Type", "text/plain", "Headers[1]: \"Content-Type\" is set by the SDK itself"},
      {"Transfer-Encoding", "chunked", "Headers[1]: \"Transfer-Encoding\" is set by the SDK"},
      {"Connection", "close", "Headers[1]: \"Connection\" is set by the SDK itself"},
      {"X-AGENT-ID", "00", "Headers[1]: \"X-AGENT-ID\" is set by the SDK itself"},
      {"User-Agent", "x", "Headers[1]: \"User-Agent\" is set by the SDK itself"},
      {"Expect", "100-continue", "Headers[1]: \"Expect\" is set by the SDK itself"},
      {"Upgrade", "h2c", "Headers[1]: \"Upgrade\" is set by the SDK itself"},
  };
  // Taken before the refused calls and compared after them, so a single request reaching nginx
  // would show.
  const std::size_t logged = gateway().AccessLog().size();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    norve::ClientOptions o = Trusting();
    o.Headers = {{"X-Fine", "ok"}, {k.name, k.value}};
    auto client = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), o);
    // The same options go through a synchronous call, one in flight and a batch, and each way must
    // report the same error by itself.
    const auto sync = client.Skeptic({"s", "p"});
    const auto async = client.AssertAsync(Fresh("bad-header")).get();
    const auto all = client.AssertAll({Fresh("bad-header")});
    for (const norve::Error* e : {&sync.error(), &async.error(), &all.at(0).error()}) {
      EXPECT_EQ(e->code(), ErrorCode::InvalidArgument);
      EXPECT_EQ(e->text().substr(0, kPrefix.size() + k.text.size()), kPrefix + k.text) << e->text();
      // The error names the header but must not repeat its value: the "X-Secret" rows would show
      // it here if it did.
      EXPECT_EQ(e->text().find("s3cr3t"), std::string::npos) << e->text();
    }
  }
  norve::ClientOptions agent = Trusting();
  // The product is checked by a rule of its own, so the message names the option and has no header
  // index.
  agent.UserAgentProduct = "me/1\r\nX-Injected: 1";
  auto r = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), agent).Skeptic({"s", "p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kPrefix +
                                  "UserAgentProduct holds a control character (CR, LF, "
                                  "NUL or another)");
  EXPECT_EQ(gateway().AccessLog().size(), logged);  // nothing reached nginx

  // A tab, other printable text and an empty value are fine, and sent as given.
  norve::ClientOptions fine = Trusting();
  fine.Headers = {{"X-Norve-Test", "a\tb ~ \xc3\xa9"}, {"X-Empty", ""}};
  auto ok = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), fine).Assert(Fresh("fine"));
  EXPECT_TRUE(ok) << ok.error().text();
  const auto log = gateway().AccessLogOf(logged + 1);
  // One line more than before the refused calls: this call's own, and none that came late from
  // them.
  ASSERT_EQ(log.size(), logged + 1);
  // nginx writes the tab and the bytes above ASCII as \xNN.
  EXPECT_NE(log.back().find(R"("a\x09b ~ \xC3\xA9")"), std::string::npos) << log.back();
}

// A header's value never shows in what the SDK tells: error texts (causes included) and
// `OnExchange` records, whatever went wrong.
TEST_F(Deployment, AHeadersValueNeverShowsInAnyTextOrRecord) {
  // The added ends make the bearer token wrong, so the Auth site answers 401. The checks below
  // look for both the beginning and the token inside, so a value that was cut short can still be
  // noticed.
  const std::string secret = "Bearer tok-" + gateway().Token() + "-secret";
  std::vector<std::string> told;
  std::mutex mu;
  const auto record = [&](const norve::ExchangeInfo& x) {
    std::lock_guard lock(mu);
    told.push_back(x.Method + " " + x.Path + " " + std::to_string(x.Status) + " " +
                   (x.Code ? norve::ToString(*x.Code) : ""));
  };
  // The targets fail at different stages: connecting, checking the certificate, the server's
  // refusal and a redirect. Each stage builds its error text in its own way and could let the
  // value through.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {gateway().URL(Site::Auth), certs().caFile},  // 401: the token is wrong
      {gateway().URL(Site::Expired), certs().caFile},
      {gateway().URL(Site::Http2), certs().otherCaFile},
      {gateway().URL(Site::RedirectToHttp), certs().caFile},
      {gateway().URL(Site::ClientCertRequired), certs().caFile},
      {"http://127.0.0.1:1", ""},  // nobody listens
  };
  for (const auto& [url, ca] : targets) {
    norve::ClientOptions o;
    o.CaFile = ca;
    o.Headers = {{"Authorization", secret}, {"X-Norve-Test", secret}};
    o.OnExchange = record;
    auto client = norve::NewClient(url, TestSigner(), o);
    auto a = client.Assert(Fresh("secret"));
    auto s = client.Skeptic({"s", "p"});
    auto f = client.AssertAsync(Fresh("secret")).get();
    for (const norve::Error* e : {&a.error(), &s.error(), &f.error()}) {
      // The callback writes to the same list, and the client is still alive here, so the lock is
      // held for this thread's entries too.
      std::lock_guard lock(mu);
      told.push_back(e->text());
    }
  }
  // Six targets with three calls each give at least 18 error texts, and the exchange records come
  // on top. Without this check an empty list would pass the loop below.
  ASSERT_GE(told.size(), targets.size() * 3);
  for (const std::string& text : told) {
    EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
    EXPECT_EQ(text.find(gateway().Token()), std::string::npos) << text;
  }
}

// A redirect to another origin goes without the caller's headers; one to the same origin keeps
// them.
TEST(DeploymentRedirects, TheCallersHeadersStayWithTheBaseURLsOrigin) {
  using norve::testing::Reply;
  using norve::testing::ScriptedServer;
  // The second server has a base URL of its own, so for the SDK it is another origin than the one
  // the client is given.
  ScriptedServer elsewhere;
  elsewhere.SetResponder([](const auto&) { return Reply::Http(200, norve::test::kSkepticBody); });
  ScriptedServer origin;
  // The replies are used in order: the first request is sent on by a relative Location to the same
  // server, and the second by an absolute one to the other server. One call thus makes three
  // requests, two here and one elsewhere.
  origin.Push(Reply::Http(307, "", {{"Location", "/v1/skeptic?again=1"}}));
  origin.Push(Reply::Http(307, "", {{"Location", elsewhere.BaseURL() + "/v1/skeptic?moved=1"}}));
  norve::ClientOptions o;
  o.Headers = {{"Authorization", "Bearer t"}};
  auto r = norve::NewClient(origin.BaseURL(), TestSigner(), o).Skeptic({"s", "p"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(origin.RequestCount(), 2u);
  // Both requests to the first server must carry the header: the original one and the one after
  // the relative redirect.
  EXPECT_EQ(origin.Requests()[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(origin.Requests()[1].Header("Authorization"), "Bearer t");
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].HeaderCount("Authorization"), 0u);
  // Only the caller's headers are left out; the SDK's own still go with the redirected request.
  EXPECT_TRUE(elsewhere.Requests()[0].Header("X-Agent-Id").has_value());
}

// What the SDK takes as a header name and value agrees, byte for byte, with nghttp2's own checks
// (the HTTP/2 library under libcurl, loaded here on its own), names compared in lower case as
// HTTP/2 sends them.
TEST(DeploymentHeaders, NamesAndValuesAgreeWithNghttp2) {
  // Loaded by its exact library name, so a machine without it fails here with the loader's message
  // and the comparison is not skipped unnoticed.
  void* lib = ::dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Check = int (*)(const std::uint8_t*, std::size_t);
  const auto name = reinterpret_cast<Check>(::dlsym(lib, "nghttp2_check_header_name"));
  const auto value = reinterpret_cast<Check>(::dlsym(lib, "nghttp2_check_header_value"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(value, nullptr);
  // Asks the SDK's own check of the options directly, without a client or a connection. It holds a
  // value when it objects to something.
  const auto refused = [](const std::string& n, const std::string& v) {
    norve::ClientOptions o;
    o.Headers = {{n, v}};
    return norve::detail::checkTransportOptions(o).has_value();
  };
  const auto bytes = [](const std::string& t) {
    return reinterpret_cast<const std::uint8_t*>(t.data());
  };
  // The counter is an int because a one-byte counter would wrap round before reaching 256 and the
  // loop would never end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The byte stands in the middle, so rules on how a name may begin do not blur the result. For
    // byte 0 the string still has 5 bytes, and nghttp2 is given that size, so the NUL is checked
    // and does not end the text.
    const std::string n = std::string("x-") + static_cast<char>(b) + "-y";
    // nghttp2 refuses capitals in names. For byte 65 the SDK is therefore asked about "x-A-y" and
    // nghttp2 about "x-a-y"; other bytes go to both unchanged.
    const std::string lower =
        b >= 'A' && b <= 'Z' ? std::string("x-") + char(b - 'A' + 'a') + "-y" : n;
    EXPECT_EQ(!refused(n, "v"), name(bytes(lower), lower.size()) == 1);
    // The same idea for values: the letters around the byte keep leading and trailing blanks,
    // which could have rules of their own, out of the comparison.
    const std::string v = std::string("a") + static_cast<char>(b) + "z";
    EXPECT_EQ(!refused("X-Test", v), value(bytes(v), v.size()) == 1);
  }
  ::dlclose(lib);
}

TEST(DeploymentOrigins, OriginsCompareSchemeHostAndPort) {
  using norve::detail::originOf;
  // The origin comes out in one normal form, with the host in lower case and the scheme's default
  // port written out, so two origins can be compared as plain strings.
  EXPECT_EQ(originOf("https://Example.COM/x"), "https://example.com:443");
  EXPECT_EQ(originOf("https://example.com:443/y?z"), "https://example.com:443");
  EXPECT_EQ(originOf("http://127.0.0.1:3000"), "http://127.0.0.1:3000");
  EXPECT_NE(originOf("http://example.com/"), originOf("https://example.com/"));
  // The host is compared as a whole: one that merely begins with the other's name is a different
  // origin.
  EXPECT_NE(originOf("https://example.com/"), originOf("https://example.com.evil.net/"));
  EXPECT_NE(originOf("https://example.com:8443/"), originOf("https://example.com/"));
  // Text that does not parse gives an empty origin and no error, so a caller has to reckon with
  // the empty string.
  EXPECT_EQ(originOf("not a url"), "");
}

// ---------------------------------------------------------------------------------------------
// Forward proxies from the environment.

// Sets (or with nullptr unsets) environment variables for one scope. The test's other threads
// read none of them meanwhile: each client reads the proxy settings when it makes a transfer.
class EnvironmentScope {
 public:
  // List each variable only once: the destructor restores in the listed order, so a second entry
  // for a name would put back the value that the first had set.
  explicit EnvironmentScope(std::vector<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before the change, because the pointer from getenv
      // may no longer be valid after setenv or unsetenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Runs however the scope is left, also when a fatal assertion returns early. A variable that was
  // unset is unset again, while one that was set but empty becomes empty again; for NO_PROXY the
  // two mean different things.
  ~EnvironmentScope() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Deployment, ThroughAForwardProxyHttpAndHttps) {
  // The proxy is started only where it is needed; the fixture's SetUp checks nginx and the local
  // server alone.
  ASSERT_TRUE(gateway().StartProxy()) << gateway().Failure();
  const std::string proxy = gateway().ProxyURL();
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // The space at the end closes the port, so a port that merely begins with the same digits does
  // not count.
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(gateway().Port(Site::Http2)) + " ";
  // Through a proxy a plain http request names the full URL in its request line, while https shows
  // only a CONNECT with host and port. The two kinds are therefore looked for by different texts.
  const std::string origin = " http://127.0.0.1:" + std::to_string(gateway().Port(Site::Plain));
  {
    // An empty NO_PROXY takes away the exception for this machine.
    EnvironmentScope env({{"https_proxy", proxy.c_str()},
                          {"http_proxy", proxy.c_str()},
                          {"all_proxy", nullptr},
                          {"no_proxy", nullptr},
                          {"NO_PROXY", ""}});
    norve::ClientOptions o = Trusting();
    o.MaxConnections = 4;
    std::atomic<int> h2{0};
    // Counts only exchanges over HTTP/2: one from the first call and 100 from the batch make the
    // 101 expected below.
    o.OnExchange = [&](const norve::ExchangeInfo& x) { h2 += x.HttpVersion == 20 ? 1 : 0; };
    auto https = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), o);
    auto a = https.Assert(Fresh("proxy"));
    EXPECT_TRUE(a) << a.error().text();
    // Calls in flight share the tunnels: HTTP/2 inside a CONNECT is still HTTP/2.
    std::vector<norve::Assertion> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(Fresh("proxy"));
    for (const auto& b : https.AssertAll(std::move(batch))) EXPECT_TRUE(b) << b.error().text();
    EXPECT_EQ(h2.load(), 101);
    EXPECT_LE(norve::detail::PeakConnectionsForTesting(https), 4u);
    // This client needs no CA, since its site speaks plain http; its two calls are the POST and
    // the GET looked for in the log.
    auto plain = norve::NewClient(gateway().URL(Site::Plain), TestSigner());
    auto c = plain.Assert(Fresh("proxy"));
    EXPECT_TRUE(c) << c.error().text();
    auto d = plain.Skeptic({"s", "p"});
    EXPECT_TRUE(d || d.error().api() != nullptr) << d.error().text();
  }
  // Kept as a whole: the counts below are made on it, and the end of the test compares the log
  // with it again.
  const std::string log = gateway().ProxyLog();
  // At least one tunnel shows that the https calls did go through the proxy; the upper limit alone
  // would also hold if they had gone round it.
  EXPECT_GE(count(log, connect), 1u) << log;
  // The tunnels of the calls in flight, and the one the synchronous call had first (its lane's,
  // closed to make room for the engine's).
  EXPECT_LE(count(log, connect), 5u) << log;
  // Exactly one of each, so neither plain call was repeated or sent to the server directly.
  EXPECT_EQ(count(log, "POST" + origin + "/v1/assert "), 1u) << log;
  EXPECT_EQ(count(log, "GET" + origin + "/v1/skeptic?"), 1u) << log;
  {
    // Without NO_PROXY, this machine is reached directly, proxy or not.
    EnvironmentScope env({{"https_proxy", proxy.c_str()},
                          {"http_proxy", proxy.c_str()},
                          {"no_proxy", nullptr},
                          {"NO_PROXY", nullptr}});
    auto a = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), Trusting())
                 .Assert(Fresh("direct"));
    EXPECT_TRUE(a) << a.error().text();
    auto b = norve::NewClient(gateway().URL(Site::Plain), TestSigner()).Assert(Fresh("direct"));
    EXPECT_TRUE(b) << b.error().text();
  }
  // Equal to the earlier copy, so the two direct calls added not a single line to the proxy's log.
  EXPECT_EQ(gateway().ProxyLog(), log);
}

// A proxy's CONNECT carries none of the caller's headers: they are for the server alone.
TEST_F(Deployment, AProxysConnectGoesWithoutTheCallersHeaders) {
  using norve::testing::Reply;
  norve::testing::ScriptedServer proxy;  // records the CONNECT and refuses it
  // A refused CONNECT ends the call before a request for the server itself can be sent, so what
  // this server records comes from the tunnel's setup.
  proxy.SetResponder([](const auto&) { return Reply::Http(403, "no"); });
  const std::string url = proxy.BaseURL();
  EnvironmentScope env({{"https_proxy", url.c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", ""}});
  norve::ClientOptions o = Trusting();
  o.Headers = {{"Authorization", "Bearer " + gateway().Token()}};
  auto r = norve::NewClient(gateway().URL(Site::Http2), TestSigner(), o).Skeptic({"s", "p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find(gateway().Token()), std::string::npos) << r.error().text();
  // At least one, not exactly one, so the test holds however often the client tries; the first
  // request is then there to be read.
  ASSERT_GE(proxy.RequestCount(), 1u);
  const auto connect = proxy.Requests()[0];
  EXPECT_EQ(connect.method, "CONNECT");
  EXPECT_EQ(connect.HeaderCount("Authorization"), 0u) << connect.raw;
  // Searches the whole request as received, so the token would also be found under another
  // header's name.
  EXPECT_EQ(connect.raw.find(gateway().Token()), std::string::npos) << connect.raw;
}

// ---------------------------------------------------------------------------------------------
// The `norve` command: --ca-file, --cert, --header (inline and @FILE) and their variables.

TEST_F(Deployment, TheCommandTakesTheCaAndHeadersFromFlagsFilesAndTheEnvironment) {
  namespace fs = std::filesystem;
  // The command's files lie in a folder of their own below the certificates' folder, which also
  // serves as its home folder.
  const fs::path dir = fs::path(certs().dir) / "cli";
  fs::create_directories(dir);
  const std::string key = (dir / "agent.key").string();
  // Takes the proxy variables and those beginning with NORVE_ out of the inherited environment and
  // sets HOME to the test's folder, so settings on the machine cannot change a result. A row's own
  // variables are passed separately as additions.
  const auto env = [&](std::vector<std::string> extra = {}) {
    extra.push_back("HOME=" + dir.string());
    return testsupport::EnvironmentWithout(
        {"NORVE_", "HOME=", "XDG_CONFIG_HOME=", "http_proxy=", "https_proxy=", "HTTPS_PROXY=",
         "all_proxy=", "ALL_PROXY="},
        extra);
  };
  const auto norve = [&](std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), NORVE_CLI_PATH);
    return testsupport::RunProgram(args, std::chrono::seconds(60), env(std::move(extra)));
  };
  // The command makes its own signing key first; the assertions in the table below are signed with
  // it.
  ASSERT_EQ(norve({"keygen", "-o", key}).exitStatus, 0);

  const std::string token = gateway().Token();
  const std::string headers = (dir / "headers").string();
  // One file tries several things the reader of header files has to accept: a comment line, CRLF
  // and LF line ends, extra spaces after the colon and an empty line. The temporary stream closes
  // at the end of the statement, so the file is complete before the command reads it.
  std::ofstream(headers) << "# for the gateway\r\nAuthorization:   Bearer " << token
                         << "\r\n\nX-Norve-Test: from the file\n";
  const std::string broken = (dir / "broken").string();
  // The second line has no colon and holds the token. The error has to give the line's number
  // without quoting the line, or the token would show.
  std::ofstream(broken) << "X-Fine: 1\nBearer " << token << "\n";
  static std::atomic<int> n{0};
  // Each use takes the next number, so the rows have subjects of their own, and no row is refused
  // because an earlier one stored the same assertion. The row's own flags go last.
  const auto assertTo = [&](Site site, std::vector<std::string> more) {
    std::vector<std::string> args = {"assert",
                                     "--key",
                                     key,
                                     "--server",
                                     gateway().URL(site),
                                     "--subject",
                                     "cli-" + std::to_string(n++),
                                     "--predicate",
                                     "deployment_test",
                                     "--text",
                                     "v",
                                     "--source-hash",
                                     kSourceHash};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string ca = certs().caFile;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // In the rows below, 0 is a stored assertion, 1 an API error or an option the SDK refuses, 2 a
    // mistake in the flags or a header source, and 4 a server that could not be reached properly.
    int status;
    std::string err;  // standard error holds this
  };
  // Where a flag and a variable both give headers, the flag replaces the file and is not merged
  // with it: with `--header "X-Norve-Test: flag"` the file's Authorization line is not sent, and
  // the site answers 401. A variable's faulty file is reported under the variable's name, a flag's
  // under the flag's.
  const std::vector<Case> cases = {
      {"--ca-file and --header @FILE",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "@" + headers}),
       {},
       0,
       ""},
      {"--header inline",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "Authorization: Bearer " + token}),
       {},
       0,
       ""},
      {"both from the environment",
       assertTo(Site::Auth, {}),
       {"NORVE_CA_FILE=" + ca, "NORVE_HEADERS_FILE=" + headers},
       0,
       ""},
      {"a flag over the environment",
       assertTo(Site::Auth, {"--header", "X-Norve-Test: flag"}),
       {"NORVE_CA_FILE=" + ca, "NORVE_HEADERS_FILE=" + headers},
       1,
       "norve API error [401]: UNAUTHENTICATED - a bearer token is required"},
      {"no header",
       assertTo(Site::Auth, {"--ca-file", ca}),
       {},
       1,
       "norve API error [401]: UNAUTHENTICATED"},
      {"no CA",  // a failed handshake is Unavailable: status 4
       assertTo(Site::Auth, {"--header", "@" + headers}),
       {},
       4,
       "norve: request failed: TLS: certificate is not trusted"},
      {"a client certificate",
       assertTo(Site::ClientCertRequired,
                {"--ca-file", ca, "--cert", certs().clientCert, "--cert-key", certs().clientKey}),
       {},
       0,
       ""},
      {"a header file that is missing",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "@" + headers + ".gone"}),
       {},
       2,
       "norve: --header: cannot read " + headers + ".gone: No such file or directory"},
      {"a header file line without a name",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "@" + broken}),
       {},
       2,
       "norve: --header: " + broken + " line 2: a header is 'Name: value'"},
      {"a variable's header file that is missing",
       assertTo(Site::Auth, {"--ca-file", ca}),
       {"NORVE_HEADERS_FILE=" + headers + ".gone"},
       2,
       "norve: NORVE_HEADERS_FILE: cannot read"},
      {"an inline header without a name",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "Bearer" + token}),
       {},
       2,
       "norve: --header: a header is 'Name: value' or @FILE"},
      {"a header the SDK refuses",
       assertTo(Site::Auth, {"--ca-file", ca, "--header", "Bad Name: " + token}),
       {},
       1,
       "norve: invalid client options: Headers[0]: \"Bad\\x20Name\" is not a valid header name"},
      {"--cert-key without --cert",
       assertTo(Site::Auth, {"--ca-file", ca, "--cert-key", certs().clientKey}),
       {},
       2,
       "--cert-key requires --cert"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto run = norve(k.args, k.env);
    EXPECT_EQ(run.exitStatus, k.status) << run.err;
    // An empty expected text is found in any output, so for the rows that succeed only the status
    // and the printed hash are compared.
    EXPECT_NE(run.err.find(k.err), std::string::npos) << run.err;
    if (k.status == 0) {
      // 64 characters of hash and the line break make 65, so no other text may appear on standard
      // output.
      EXPECT_EQ(run.out.size(), 65u) << run.out;  // the hash and a line break
    }
    // Checked on both streams and for all rows, including those where the faulty input itself
    // holds the token.
    EXPECT_EQ(run.out.find(token), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(token), std::string::npos) << run.err;
  }
  // The header from the file reached nginx, as given there.
  bool seen = false;
  // The whole log is searched, since the rows that use the file are not the last to reach nginx.
  // The value is matched with its quotes, so leftover spaces or a line end would not pass.
  for (const std::string& line : gateway().AccessLog())
    seen = seen || line.find("\"from the file\"") != std::string::npos;
  EXPECT_TRUE(seen);

  auto help = norve({"assert", "--help"});
  // The help has to name the two variables as well as the flags.
  for (const char* flag : {"--ca-file", "--ca-path", "--cert", "--cert-key", "--header",
                           "NORVE_CA_FILE", "NORVE_HEADERS_FILE"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
