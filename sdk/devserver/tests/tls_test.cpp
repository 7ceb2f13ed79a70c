// The server speaking https itself (--tls-cert, --tls-key), with a CA and certificates that
// openssl makes for the test, and curl and the SDK as its clients: trust, TLS versions,
// keep-alive, "100 Continue", plain http sent to the https port, slow handshakes, the bearer
// token, and start-up with files that cannot be used.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <norve/norve.hpp>

#include "process.hpp"
#include "raw_http.hpp"
#include "server.hpp"

namespace {

namespace fs = std::filesystem;
using norve::devserver::Devserver;
using testsupport::RunProgram;
using Clock = std::chrono::steady_clock;

// Starts the devserver with TLS, either inside the test process as a Devserver or as a child
// program, and checks what its clients see. The fixture makes the keys and certificates once, and
// tests share that directory while starting servers of their own on port 0, so the system picks a
// free port. Ordinary requests go through curl(), raw sockets with receiveAll() show what happens
// before a handshake completes, and TlsClient gives control over the TLS stream itself. A failure
// while making the certificates is kept in setupProblem_ and reported by SetUp, so no test body
// runs with missing files.
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kToken = "c2VjcmV0LXRlc3QtdG9rZW4";

// A CA, a certificate it signed for localhost and 127.0.0.1 with its key, a key of no
// certificate, and the token file: made once for all tests.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps two runs of this program at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("devserver_tls_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(file("server.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
    std::ofstream(file("token")) << kToken << "\n";
    // The order matters: the third step signs the request made by the second with the CA key and
    // certificate made by the first. The last key stands alone and serves the test of a key that
    // does not fit its certificate.
    const std::vector<std::vector<std::string>> steps = {
        {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
         "/CN=norve devserver test CA"},
        {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=localhost"},
        {kOpenssl, "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
         file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "1", "-extfile",
         file("server.ext")},
        {kOpenssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         file("other.key")},
    };
    for (const auto& step : steps) {
      auto run = RunProgram(step);
      // Later steps read the files of earlier ones, so the first failure ends the work. step[1] is
      // the openssl subcommand, which gives a text such as "x509 failed: " followed by what
      // openssl wrote to standard error.
      if (run.exitStatus != 0) {
        setupProblem_ = step[1] + " failed: " + run.err;
        return;
      }
    }
  }
  // Also removes what single tests add to the directory, such as assertion.json and empty_token.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so each test reports the openssl
  // problem instead of a confusing failure further on.
  void SetUp() override {
    if (!setupProblem_.empty()) GTEST_FAIL() << setupProblem_;
  }

  static std::string file(const std::string& name) { return (dir_ / name).string(); }

  // The common starting point, which tests change before they build a server. No token file is
  // set, so a test that wants the bearer check has to add authTokenFile itself.
  static norve::devserver::ServerOptions tlsOptions() {
    norve::devserver::ServerOptions o;
    o.logRequests = false;
    o.threads = 2;
    o.tlsCertFile = file("server.pem");
    o.tlsKeyFile = file("server.key");
    return o;
  }

  // curl with the test CA and the arguments; its output and exit status.
  static testsupport::ProgramRun curl(std::vector<std::string> args, bool trustCA = true) {
    // curl's own limit of 20 seconds is shorter than the 30 seconds given to RunProgram, so a
    // stuck transfer normally ends with curl's error text and exit status, not with a kill and -1.
    args.insert(args.begin(), {kCurl, "-sS", "--max-time", "20"});
    // Position 4 is just behind the four arguments inserted above, so the program path stays first
    // and the caller's arguments stay together at the end.
    if (trustCA) args.insert(args.begin() + 4, {"--cacert", file("ca.pem")});
    // With a proxy variable left in the environment curl could send the request to that proxy
    // instead of the test's server.
    return RunProgram(args, std::chrono::seconds(30),
                      testsupport::EnvironmentWithout({"http_proxy", "https_proxy", "HTTP_PROXY",
                                                       "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}));
  }

  static inline fs::path dir_;
  // Stays empty when all openssl steps succeeded; SetUp relies on that.
  static inline std::string setupProblem_;
};

// The port is asked of the running server because the tests bind port 0. Either host works with
// the certificate, and an empty path gives the base address that the SDK client takes.
std::string url(const Devserver& s, const std::string& path,
                const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(s.port()) + path;
}

// One server with a token serves all rows. No row stores anything, so the statistics stay at zero
// and the expected text is the same wherever a row falls in the table.
TEST_F(Tls, CurlOverHttps) {
  auto options = tlsOptions();
  options.authTokenFile = file("token");
  Devserver server("127.0.0.1", 0, options);
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  // Here exit is curl's own status: 35 for a failed TLS handshake, 60 for a certificate it could
  // not verify. The -w rows print a value in place of the discarded body; "1 0 " means that the
  // first transfer opened one connection and the second opened none, so the connection was reused.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool trustCA;
    int exit;
    std::string out;
  } cases[] = {
      {"trusted, by address",
       {"-H", auth, url(server, "/v1/stats")},
       true,
       0,
       R"({"assertions":0,"agents":0})"},
      {"trusted, by name",
       {"-H", auth, url(server, "/v1/stats", "localhost")},
       true,
       0,
       R"({"assertions":0,"agents":0})"},
      {"TLS 1.2",
       {"--tlsv1.2", "--tls-max", "1.2", "-H", auth, url(server, "/v1/stats")},
       true,
       0,
       R"({"assertions":0,"agents":0})"},
      {"TLS 1.3",
       {"--tlsv1.3", "-H", auth, url(server, "/v1/stats")},
       true,
       0,
       R"({"assertions":0,"agents":0})"},
      {"HTTP/2 asked, HTTP/1.1 spoken",
       {"--http2", "-o", "/dev/null", "-w", "%{http_version}", "-H", auth,
        url(server, "/v1/stats")},
       true,
       0,
       "1.1"},
      {"TLS 1.1 is refused", {"--tlsv1", "--tls-max", "1.1", url(server, "/")}, true, 35, ""},
      {"the system's store alone does not trust the test CA", {url(server, "/")}, false, 60, ""},
      {"without the token",
       {"-o", "/dev/null", "-w", "%{http_code}", url(server, "/v1/stats")},
       true,
       0,
       "401"},
      {"the page needs no token",
       {"-o", "/dev/null", "-w", "%{http_code}", url(server, "/")},
       true,
       0,
       "200"},
      {"HEAD",
       {"-I", "-o", "/dev/null", "-w", "%{http_code}", "-H", auth, url(server, "/v1/pairs")},
       true,
       0,
       "200"},
      {"one connection for two requests",
       {"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", "-H", auth,
        url(server, "/v1/stats"), url(server, "/v1/pairs")},
       true,
       0,
       "1 0 "},
  };
  for (const auto& c : cases) {
    auto run = curl(c.args, c.trustCA);
    EXPECT_EQ(run.exitStatus, c.exit) << c.name << ": " << run.err;
    // When curl is expected to fail there is no reply to compare, so the exit status decides
    // alone.
    if (c.exit == 0) {
      EXPECT_EQ(run.out, c.out) << c.name;
    }
  }
}

TEST_F(Tls, AssertThroughCurlWithContinue) {
  Devserver server("127.0.0.1", 0, tlsOptions());
  auto signer = norve::GenerateSigner();
  ASSERT_TRUE(signer);
  auto a = norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build();
  // curl only carries bytes, so the signing is done by hand: the message is computed from the
  // assertion before it has signatures, signed, and the signature is then put into the JSON.
  // X-Agent-Id names the same signer's public key.
  auto message = norve::CanonicalMessage(a);
  ASSERT_TRUE(message);
  a.Signatures = {(*signer)->CreateSignature(*message)};
  std::ofstream(file("assertion.json")) << *norve::ToJSON(a);
  // "Expect: 100-continue": the interim reply goes out over TLS while the body is awaited.
  auto run = curl({"-H", "Expect: 100-continue", "-H", "X-Agent-Id: " + (*signer)->PublicKey(),
                   "-H", "Content-Type: application/json", "--data-binary",
                   "@" + file("assertion.json"), "-w", " %{http_code}", url(server, "/v1/assert")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"created\""), std::string::npos) << run.out;
  // The -w text follows the body directly, so the last four characters are a space and the three
  // digits of the status.
  EXPECT_EQ(run.out.substr(run.out.size() - 4), " 201");
  EXPECT_EQ(server.stats().assertions, 1u);
  // A large reply over TLS arrives whole: the script of the dashboard, against plain http.
  auto overTls = curl({url(server, "/dashboard.js")});
  ASSERT_EQ(overTls.exitStatus, 0) << overTls.err;
  // The same options without the two TLS files give a plain http server, whose reply is the
  // reference; the test then needs no copy of the script.
  auto plainOptions = tlsOptions();
  plainOptions.tlsCertFile.clear();
  plainOptions.tlsKeyFile.clear();
  Devserver plain("127.0.0.1", 0, plainOptions);
  auto overHttp = curl({"http://127.0.0.1:" + std::to_string(plain.port()) + "/dashboard.js"});
  ASSERT_EQ(overHttp.exitStatus, 0) << overHttp.err;
  EXPECT_EQ(overTls.out, overHttp.out);
  // Two empty or very short replies would also be equal, so the size shows that a real script was
  // compared.
  EXPECT_GT(overTls.out.size(), 1000u);
}

// Without the test CA among its trust anchors the SDK must refuse the certificate, and say that
// the certificate was the problem.
TEST_F(Tls, SdkRefusesACertificateItDoesNotTrust) {
  Devserver server("127.0.0.1", 0, tlsOptions());
  auto signer = norve::GenerateSigner();
  ASSERT_TRUE(signer);
  // No ClientOptions are passed, so the client knows nothing of the test CA.
  auto client = norve::NewClient(url(server, ""), *signer);
  auto hash = client.Assert(
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build());
  ASSERT_FALSE(hash);
  // A null api() means that the error did not come from a server reply. An error status does set
  // it, as the 401 in SdkWithTheCaAndTheTokenStoresAndQueries shows.
  EXPECT_EQ(hash.error().api(), nullptr);
  EXPECT_NE(hash.error().text().find("certificate"), std::string::npos) << hash.error().text();
  EXPECT_EQ(server.stats().assertions, 0u);
}

// What a socket receives until the peer closes; `reset` tells a reset from an orderly close.
struct Received {
  std::string bytes;
  bool reset = false;
  // Stays false when the time limit ended the wait; reset can be true only together with it.
  bool closed = false;
  // Time from the start of receiveAll to the close or the limit, not from the moment of
  // connecting.
  Clock::duration after{};
};

// Polls before each read so that recv does not block past the limit. A recv result of 0 is an
// orderly close; an error also counts as closed, and as a reset when errno is ECONNRESET. The
// descriptor stays open for the caller to close.
Received receiveAll(int fd, std::chrono::milliseconds limit) {
  Received r;
  auto begin = Clock::now();
  for (;;) {
    // The remaining time is worked out again on each round, so the limit covers the whole call and
    // not each wait. With a limit of 10 s and data arriving after 4 s, the next poll waits at most
    // 6 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(begin + limit - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    r.closed = true;
    r.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  r.after = Clock::now() - begin;
  return r;
}

TEST_F(Tls, PlainHttpToTheHttpsPortIsAnsweredAndClosedCleanly) {
  Devserver server("127.0.0.1", 0, tlsOptions());
  // The second size is 200 * 1024 = 204800 bytes, the first a request with headers alone.
  for (std::size_t body : {std::size_t{0}, std::size_t{200} << 10}) {
    SCOPED_TRACE(body);
    int fd = testsupport::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    // More than the server reads before it answers: what is left must not turn into a reset.
    std::string request =
        "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body) +
        "\r\n\r\n" + std::string(body, 'a');
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send is no test failure, since the server may answer and close before it has
      // taken everything; the checks below look at the reply. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test program.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    auto got = receiveAll(fd, std::chrono::seconds(10));
    close(fd);
    // rfind with position 0 can match only at the start, so this checks that the reply begins with
    // the status line.
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got.bytes;
    EXPECT_NE(got.bytes.find("this port speaks https"), std::string::npos) << got.bytes;
    EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(got.closed);
    // Closing a TCP socket with unread input commonly sends a reset, which can cost the client a
    // reply it has not read yet.
    EXPECT_FALSE(got.reset);
  }
  // The same server must still speak TLS after the two plain requests.
  EXPECT_EQ(curl({url(server, "/v1/stats")}).exitStatus, 0);
}

TEST_F(Tls, SlowHandshakeIsCutOffAtTheTimeLimit) {
  auto options = tlsOptions();
  // Short enough to keep the test quick; the 5 s bound below leaves a slow machine plenty of room
  // above it.
  options.readTimeout = std::chrono::milliseconds(400);
  Devserver server("127.0.0.1", 0, options);
  // The lengths are passed explicitly because the bytes contain zeros: built from the bare
  // literal, both strings would end after their fourth byte.
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"a record header, then silence", std::string("\x16\x03\x01\x02\x00", 5)},
      {"half a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testsupport::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()));
    }
    // Meanwhile the server answers others.
    EXPECT_EQ(curl({"-o", "/dev/null", url(server, "/")}).exitStatus, 0);
    auto got = receiveAll(fd, std::chrono::seconds(10));
    close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_LT(got.after, std::chrono::seconds(5));
  }
  // And not before the limit: a handshake started now is still taken at half of it.
  int fd = testsupport::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  auto got = receiveAll(fd, std::chrono::milliseconds(200));
  // At 200 ms, half of the 400 ms limit, the wait must end by its own time limit with the
  // connection still open.
  EXPECT_FALSE(got.closed);
  close(fd);
}

TEST_F(Tls, TheProgramServesHttpsAndNeverLogsTheToken) {
  testsupport::BackgroundProgram server({DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--tls-cert",
                                         file("server.pem"), "--tls-key", file("server.key"),
                                         "--auth-token-file", file("token")});
  ASSERT_TRUE(server.Started());
  // The program logs this line with the port it was given, so waiting for it both delays the
  // requests until the server is ready and yields the port behind the last colon.
  std::string line = server.WaitForLine("listening on 127.0.0.1:");
  ASSERT_FALSE(line.empty()) << server.Stderr();
  std::string port = line.substr(line.rfind(':') + 1);
  const std::string base = "https://localhost:" + port;
  auto right = curl({"-H", std::string("Authorization: Bearer ") + kToken, base + "/v1/stats"});
  EXPECT_EQ(right.out, R"({"assertions":0,"agents":0})") << right.err;
  // The right token with one character added: a comparison that looked only at the beginning would
  // let it through.
  auto wrong = curl({"-H", std::string("Authorization: Bearer ") + kToken + "x", "-o", "/dev/null",
                     "-w", "%{http_code}", base + "/v1/stats"});
  EXPECT_EQ(wrong.out, "401");
  // The log is read after the program has ended, so the lines of both requests are in it. SIGTERM
  // must lead to a normal exit with status 0.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  std::string log = server.Stderr();
  EXPECT_NE(log.find("speaking https"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/stats 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /v1/stats 401"), std::string::npos) << log;
  // The refused header value contains kToken as well, so this covers both requests.
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

// The SDK given the test CA (ClientOptions::CaFile) speaks https to the program, and its
// ClientOptions::Headers carry the bearer token: 401 UNAUTHENTICATED without it, stored with it.
// The token shows in no error text and no exchange record.
TEST_F(Tls, SdkWithTheCaAndTheTokenStoresAndQueries) {
  testsupport::BackgroundProgram server({DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--tls-cert",
                                         file("server.pem"), "--tls-key", file("server.key"),
                                         "--auth-token-file", file("token")});
  ASSERT_TRUE(server.Started());
  std::string line = server.WaitForLine("listening on 127.0.0.1:");
  ASSERT_FALSE(line.empty()) << server.Stderr();
  const std::string base = "https://localhost:" + line.substr(line.rfind(':') + 1);
  auto signer = norve::GenerateSigner();
  ASSERT_TRUE(signer);
  const auto claim =
      norve::NewAssertion("s", "p").WithText("x").WithSourceHash(std::string(64, '1')).Build();

  // Declared before the clients whose callback holds a reference to it.
  std::vector<norve::ExchangeInfo> seen;  // the client's calls run on this thread
  norve::ClientOptions options;
  options.CaFile = file("ca.pem");
  options.OnExchange = [&seen](const norve::ExchangeInfo& x) { seen.push_back(x); };
  // This client has the CA but no token, so the handshake succeeds and the refusal comes as an
  // HTTP reply, with api() set.
  auto without = norve::NewClient(base, *signer, options).Assert(claim);
  ASSERT_FALSE(without);
  ASSERT_NE(without.error().api(), nullptr) << without.error().text();
  EXPECT_EQ(without.error().api()->StatusCode, 401);
  EXPECT_EQ(without.error().api()->Code, "UNAUTHENTICATED");

  options.Headers = {{"Authorization", std::string("Bearer ") + kToken}};
  auto client = norve::NewClient(base, *signer, options);
  auto hash = client.Assert(claim);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(hash->size(), 64u);
  auto analysis = client.Skeptic({"s", "p"});
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_EQ(analysis->CandidatesCount, 1);

  // The refused Assert, the accepted Assert and the Skeptic query make three, so each call was one
  // exchange and the 401 was not tried again.
  ASSERT_EQ(seen.size(), 3u);
  for (const norve::ExchangeInfo& x : seen) {
    EXPECT_EQ(x.HttpVersion, 11) << x.Path;  // the program speaks HTTP/1.1 only
    EXPECT_EQ(x.Path.find(kToken), std::string::npos);
  }
  EXPECT_EQ(without.error().text().find(kToken), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stderr().find(kToken), std::string::npos);
}

// A TLS client of the test's own (Asio's ssl::stream, trusting the test CA), for what curl does
// not do: pipelining, closing abruptly, and staying idle while the server stops.
class TlsClient {
 public:
  // Trust and verification have to be set before the handshake that uses them. The connection goes
  // to the address, but the certificate is checked for the name localhost. The calls used here
  // throw on failure, so a client that was constructed has a verified session.
  TlsClient(unsigned short port, const std::string& caFile)
      : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
    context_.load_verify_file(caFile);
    stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    stream_.set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
    stream_.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }
  void Send(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }
  // Everything until the server closes; `cleanly`: it sent close_notify first.
  std::string ReceiveAll(bool& cleanly) {
    // Has no time limit of its own, so the caller must make the server close, for example with
    // "Connection: close" on the last request.
    std::string got;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = stream_.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    // Asio reports eof when close_notify arrived and a truncated stream when the connection ended
    // without it.
    cleanly = ec == boost::asio::error::eof;
    return got;
  }
  // Closes the TCP socket under the stream without a TLS shutdown, so no close_notify is sent.
  void CloseAbruptly() { stream_.lowest_layer().close(); }

 private:
  // The stream is built from the other two and refers to them, so they must be declared before it:
  // members are constructed in this order and destroyed in reverse.
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

TEST_F(Tls, PipelinedRequestsAndEndings) {
  Devserver server("127.0.0.1", 0, tlsOptions());
  {
    TlsClient client(server.port(), file("ca.pem"));
    const std::string stats = "GET /v1/stats HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Four requests go out in one write, before any reply is read. The last asks for the close
    // that ends ReceiveAll.
    client.Send(stats + "HEAD /v1/stats HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                "POST /v1/assert HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n[]" +
                "GET /v1/nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    bool cleanly = false;
    std::string got = client.ReceiveAll(cleanly);
    std::vector<int> statuses;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at at + 9.
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1))
      statuses.push_back(std::stoi(got.substr(at + 9, 3)));
    // The order must be that of the requests, and the 404 after the 400 shows that a bad body does
    // not end the connection.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 400, 404})) << got;
    EXPECT_TRUE(cleanly) << "the server closed without close_notify";
  }
  {
    // Half a request, then the socket goes without a TLS goodbye.
    TlsClient client(server.port(), file("ca.pem"));
    // Announces 100 bytes of body and sends one, so the server is still waiting when the socket
    // goes.
    client.Send("POST /v1/assert HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{");
    client.CloseAbruptly();
  }
  EXPECT_EQ(curl({url(server, "/v1/stats")}).out, R"({"assertions":0,"agents":0})");
  // Stopping closes an idle keep-alive connection at once.
  TlsClient idle(server.port(), file("ca.pem"));
  idle.Send("GET /v1/stats HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Gives the server time to answer, so that the connection is idle when Shutdown comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto begin = Clock::now();
  EXPECT_TRUE(server.Shutdown());
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
}

TEST_F(Tls, FilesThatCannotBeUsedStopTheStartUp) {
  // Holds nothing but a line end, which has to count as an empty token.
  std::ofstream(file("empty_token")) << "\n";
  // In these rows, status 1 goes with files that exist but whose content does not serve, and 2
  // with a missing option or file. The text in says must appear in standard error and names the
  // file or option at fault; for a key that does not fit, that is the key.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {"a key for a certificate",
       {"--tls-cert", file("ca.key"), "--tls-key", file("server.key")},
       1,
       "cannot use the TLS certificate " + file("ca.key")},
      {"a certificate for a key",
       {"--tls-cert", file("server.pem"), "--tls-key", file("ca.pem")},
       1,
       "cannot use the TLS key " + file("ca.pem")},
      {"another certificate's key",
       {"--tls-cert", file("server.pem"), "--tls-key", file("other.key")},
       1,
       "cannot use the TLS key " + file("other.key")},
      {"a certificate without its key", {"--tls-cert", file("server.pem")}, 2, "--tls-key"},
      {"a missing file",
       {"--tls-cert", file("none.pem"), "--tls-key", file("server.key")},
       2,
       "none.pem"},
      {"an empty token", {"--auth-token-file", file("empty_token")}, 1, "it is empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {DEVSERVER_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A program that started in spite of the bad files would keep serving until the limit kills
    // it, and the resulting -1 matches no row.
    auto run = RunProgram(argv, std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, c.exit) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
  }
}

}  // namespace
