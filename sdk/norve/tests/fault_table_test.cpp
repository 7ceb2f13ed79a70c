// The one table of faults: each way a call can fail, against a scripted server (or no server at
// all), with the error's code, its kind and the start of its text. A new fault is one more row.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "norve/norve.hpp"
#include "scripted_server.hpp"

namespace {

using norve::ErrorCode;
using norve::testing::Reply;
using norve::testing::ScriptedServer;
using norve::testing::Step;
using Kind = norve::Error::Kind;
using namespace std::chrono_literals;

enum class Call { Skeptic, Assert };

// What stands between the client and the scripted reply, when anything does.
enum class Setup {
  Scripted,      // the server answers with `reply`
  Refused,       // nothing listens on the port
  Tls,           // the server speaks TLS with a certificate nobody signed
  ShortTimeout,  // the client's Timeout is 300 ms
  Stopped,       // the call's stop token has already fired
  BadURL,        // the base URL is not one
  OtherScheme,   // the base URL is an ftp:// one
  NoSigner,      // the client was made without a signer
  BadOptions,    // the client's Timeout is zero
};

struct Fault {
  const char* name;
  Call call;
  Setup setup;
  Reply reply;
  ErrorCode code;
  Kind kind;
  std::string text;  // how the error's text begins
};

std::string Created(const std::string& body) {
  return norve::testing::HttpResponse(201, body, {{"Content-Type", "application/json"}});
}

std::string Http(int status, const std::string& body) {
  return norve::testing::HttpResponse(status, body);
}

// A loopback port that nothing listens on: bound, then closed again.
std::uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<Fault> Faults() {
  const Reply none{};
  const std::string kDecode = "norve: failed to decode response: ";
  const std::string kRequest = "norve: request failed: ";
  const std::string kRead = "norve: failed to read response: ";
  std::string empties = R"({"claims":[)";
  for (int i = 0; i < 100'000; ++i) empties += "{},";
  empties.back() = ']';
  empties += "}";
  return {
      // Refused before anything is sent.
      {"broken rule", Call::Assert, Setup::Scripted, none, ErrorCode::Validation, Kind::Validation,
       "norve validation error: confidence - "},
      {"no signer", Call::Skeptic, Setup::NoSigner, none, ErrorCode::InvalidArgument, Kind::Plain,
       "norve: client has no signer"},
      {"zero timeout", Call::Skeptic, Setup::BadOptions, none, ErrorCode::InvalidArgument,
       Kind::Plain, "norve: invalid client options: Timeout must be positive, got 0ms"},
      {"not a URL", Call::Skeptic, Setup::BadURL, none, ErrorCode::InvalidArgument, Kind::Wrapped,
       "norve: failed to create request: "},
      {"a URL of another scheme", Call::Skeptic, Setup::OtherScheme, none,
       ErrorCode::InvalidArgument, Kind::Wrapped, "norve: request failed: "},

      // The server answers with a failure.
      {"409 duplicate", Call::Assert, Setup::Scripted,
       Reply::Http(409, R"({"error":"stored already","code":"DUPLICATE"})"), ErrorCode::Api,
       Kind::API, "norve API error [409]: DUPLICATE - stored already"},
      {"500 page", Call::Skeptic, Setup::Scripted, Reply::Http(500, "<html>"), ErrorCode::Api,
       Kind::API, "norve API error [500]: UNKNOWN - <html>"},

      // No exchange at all, or one cut short.
      {"connection refused", Call::Skeptic, Setup::Refused, none, ErrorCode::Unavailable,
       Kind::Wrapped, kRequest},
      {"closed before a reply",
       Call::Assert,
       Setup::Scripted,
       {{Step::Close()}},
       ErrorCode::Unavailable,
       Kind::Wrapped,
       kRequest},
      {"reset before a reply",
       Call::Skeptic,
       Setup::Scripted,
       {{Step::Reset()}},
       ErrorCode::Unavailable,
       Kind::Wrapped,
       kRequest},
      {"headers cut part-way",
       Call::Skeptic,
       Setup::Scripted,
       {{Step::Send("HTTP/1.1 200 OK\r\nContent-Le"), Step::Close()}},
       ErrorCode::Unavailable,
       Kind::Wrapped,
       kRequest},
      {"body shorter than its length",
       Call::Skeptic,
       Setup::Scripted,
       {{Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"status\""), Step::Close()}},
       ErrorCode::Unavailable,
       Kind::Wrapped,
       kRead},
      {"time limit",
       Call::Skeptic,
       Setup::ShortTimeout,
       {{Step::Hang()}},
       ErrorCode::DeadlineExceeded,
       Kind::Wrapped,
       kRequest},
      {"stopped", Call::Assert, Setup::Stopped, none, ErrorCode::Cancelled, Kind::Wrapped,
       kRequest + "context canceled"},
      {"certificate nobody signed", Call::Skeptic, Setup::Tls, none, ErrorCode::Unavailable,
       Kind::Wrapped, kRequest + "TLS: certificate is not trusted (it is self-signed)"},
      // libcurl names a reply without a status line (HTTP/0.9) an unsupported protocol, the same
      // code as a URL of another scheme; a reply is the reply's fault, for either method.
      {"not HTTP",
       Call::Skeptic,
       Setup::Scripted,
       {{Step::Send("SSH-2.0-OpenSSH_9.2\r\n\r\n"), Step::Close()}},
       ErrorCode::InvalidReply,
       Kind::Wrapped,
       kRequest},
      {"not HTTP, to a POST",
       Call::Assert,
       Setup::Scripted,
       {{Step::Send("SSH-2.0-OpenSSH_9.2\r\n\r\n"), Step::Close()}},
       ErrorCode::InvalidReply,
       Kind::Wrapped,
       kRequest},
      {"corrupt gzip", Call::Skeptic, Setup::Scripted,
       Reply::Http(200,
                   std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x07\xde\xad\xbe\xef", 15),
                   {{"Content-Encoding", "gzip"}}),
       ErrorCode::InvalidReply, Kind::Wrapped, kRead},

      // A whole reply that cannot be the call's result.
      {"not JSON", Call::Skeptic, Setup::Scripted, Reply::Raw(Http(200, "<html>")),
       ErrorCode::InvalidReply, Kind::Wrapped, kDecode},
      {"wrong kind", Call::Skeptic, Setup::Scripted,
       Reply::Raw(Http(200, R"({"claims":[{"assertion_count":1.5}]})")), ErrorCode::InvalidReply,
       Kind::Wrapped,
       kDecode + "json: cannot unmarshal number 1.5 into field ClaimSummary.assertion_count"},
      {"a member named twice", Call::Skeptic, Setup::Scripted,
       Reply::Raw(Http(200, R"({"status":"Agreed","status":"Contested"})")),
       ErrorCode::InvalidReply, Kind::Wrapped, kDecode + "json: duplicate member \"status\""},
      {"decodes to too much", Call::Skeptic, Setup::Scripted, Reply::Raw(Http(200, empties)),
       ErrorCode::ReplyTooLarge, Kind::Wrapped,
       kDecode + "json: the text decodes to more than 16 bytes of records per byte of text"},
      {"2xx empty object", Call::Assert, Setup::Scripted, Reply::Raw(Created("{}")),
       ErrorCode::InvalidReply, Kind::Wrapped, kDecode + "reply names no stored assertion"},
      {"2xx null", Call::Assert, Setup::Scripted, Reply::Raw(Created("null")),
       ErrorCode::InvalidReply, Kind::Wrapped, kDecode + "reply names no stored assertion"},
      {"2xx rejected", Call::Assert, Setup::Scripted,
       Reply::Raw(Created(R"({"status":"rejected"})")), ErrorCode::InvalidReply, Kind::Wrapped,
       kDecode + "reply names no stored assertion"},
      {"2xx empty hash", Call::Assert, Setup::Scripted,
       Reply::Raw(Created(R"({"hash":"","status":"created"})")), ErrorCode::InvalidReply,
       Kind::Wrapped, kDecode + "reply names no stored assertion"},
      {"2xx hash of the wrong kind", Call::Assert, Setup::Scripted,
       Reply::Raw(Created(R"({"hash":7})")), ErrorCode::InvalidReply, Kind::Wrapped, kDecode},
  };
}

norve::Assertion Sample() {
  return norve::NewAssertion("Semaglutide", "muscle_effect")
      .WithText("no_effect")
      .WithSourceHash(std::string(64, '3'))
      .Build();
}

TEST(FaultTable, EachFaultEndsInItsCodeKindAndText) {
  auto signer = norve::SignerFromSeed(std::string(64, '7'));
  ASSERT_TRUE(signer);
  for (const Fault& f : Faults()) {
    SCOPED_TRACE(f.name);
    ScriptedServer server(f.setup == Setup::Tls ? ScriptedServer::Transport::Tls
                                                : ScriptedServer::Transport::Plain);
    if (!f.reply.steps.empty()) server.Push(f.reply);
    std::string url = server.BaseURL();
    if (f.setup == Setup::Refused) url = "http://127.0.0.1:" + std::to_string(ClosedPort());
    if (f.setup == Setup::BadURL) url = "127.0.0.1 no scheme";
    if (f.setup == Setup::OtherScheme) url = "ftp://127.0.0.1:" + std::to_string(ClosedPort());
    norve::ClientOptions options;
    if (f.setup == Setup::ShortTimeout) options.Timeout = 300ms;
    if (f.setup == Setup::BadOptions) options.Timeout = 0ms;
    const norve::Client client =
        norve::NewClient(url, f.setup == Setup::NoSigner ? nullptr : *signer, options);
    std::stop_source stop;
    if (f.setup == Setup::Stopped) stop.request_stop();

    std::optional<norve::Error> error;
    if (f.call == Call::Assert) {
      norve::Assertion a = Sample();
      if (f.code == ErrorCode::Validation) a.Confidence = 2;
      auto r = client.Assert(stop.get_token(), a);
      if (!r) error = r.error();
    } else {
      auto r = client.Skeptic(stop.get_token(), {"Semaglutide", "muscle_effect"});
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << "the call succeeded";
    EXPECT_EQ(norve::ToString(error->code()), std::string(norve::ToString(f.code)))
        << error->text().substr(0, 300);
    EXPECT_EQ(error->kind(), f.kind) << error->text().substr(0, 300);
    EXPECT_EQ(error->text().substr(0, f.text.size()), f.text);
  }
}

// The codes of errors that never reach a server: a NaN that only the body holds, an empty client.
TEST(FaultTable, LocalFaultsHaveTheirCodes) {
  auto signer = norve::SignerFromSeed(std::string(64, '7'));
  ASSERT_TRUE(signer);
  ScriptedServer server;
  const norve::Client client = norve::NewClient(server.BaseURL(), *signer);
  norve::Assertion a = Sample();
  a.Vector = {std::nanf("")};
  auto r = client.Assert(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(r.error().text().rfind("norve: failed to marshal request: ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(server.RequestCount(), 0u);

  norve::Client moved = norve::NewClient(server.BaseURL(), *signer);
  norve::Client taker = std::move(moved);
  auto empty = moved.Skeptic({"s", "p"});  // NOLINT(bugprone-use-after-move): the point
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(empty.error().text(), "norve: client is empty");
}

// Branching on a code, as the errors header shows it: a passing failure is worth another try.
TEST(FaultTable, PassingFailuresAreToldFromLastingOnes) {
  auto passing = [](const norve::Error& e) {
    return e.code() == ErrorCode::Unavailable || e.code() == ErrorCode::DeadlineExceeded;
  };
  auto signer = norve::SignerFromSeed(std::string(64, '7'));
  ASSERT_TRUE(signer);
  ScriptedServer server;
  server.Push({{Step::Reset()}});
  server.Push(Reply::Http(400, R"({"error":"bad","code":"INVALID"})"));
  const norve::Client client = norve::NewClient(server.BaseURL(), *signer);
  auto first = client.Skeptic({"s", "p"});
  ASSERT_FALSE(first);
  EXPECT_TRUE(passing(first.error())) << first.error().text();
  auto second = client.Skeptic({"s", "p"});
  ASSERT_FALSE(second);
  EXPECT_FALSE(passing(second.error())) << second.error().text();
  EXPECT_EQ(second.error().api()->Code, "INVALID");
}

}  // namespace
