// The signed text means one thing to every reader: a body that names a member twice, with a valid
// signature over one of its meanings, is refused by the local server and by `norve verify`, which
// read through the SDK, at every depth of the text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "norve/norve.hpp"
#include "process.hpp"
#include "raw_http.hpp"

namespace {

norve::Assertion Signed(const norve::Signer& signer) {
  auto a = norve::SignAssertion(signer, norve::NewAssertion("Semaglutide", "muscle_effect")
                                            .WithObject("Dose", {{"mg", 2.4}, {"weekly", true}})
                                            .WithConfidence(0.3)
                                            .WithSourceHash(std::string(64, '3'))
                                            .Build());
  EXPECT_TRUE(a) << a.error().text();
  return *a;
}

// `body` with `extra` written right after the first `at` in it.
std::string Inserted(const std::string& body, const std::string& at, const std::string& extra) {
  std::size_t i = body.find(at);
  EXPECT_NE(i, std::string::npos) << at;
  return body.substr(0, i + at.size()) + extra + body.substr(i + at.size());
}

struct Repeated {
  const char* name;  // the member given twice
  std::string body;
};

std::vector<Repeated> RepeatedBodies(const std::string& body) {
  return {
      // A reader that keeps the first "subject" sees another claim under the same signature.
      {"subject", Inserted(body, "{", R"("subject":"Aspirin",)")},
      {"type", Inserted(body, R"("object":{)", R"("type":"Text",)")},
      {"mg", Inserted(body, R"("value":{)", R"("mg":240,)")},
      {"timestamp", Inserted(body, R"("signatures":[{)", R"("timestamp":1,)")},
      {"confidence", Inserted(body, R"("confidence":0.3)", R"(,"confidence":0.9)")},
  };
}

class LocalServer {
 public:
  LocalServer() : program_({DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--quiet"}) {
    std::smatch m;
    std::string line = program_.WaitForLine("listening on");
    if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
      port_ = static_cast<unsigned short>(std::stoi(m[1]));
    }
  }
  unsigned short Port() const { return port_; }

 private:
  testsupport::BackgroundProgram program_;
  unsigned short port_ = 0;
};

TEST(RepeatedMembers, TheLocalServerRefusesThemAtEveryDepth) {
  auto signer = norve::SignerFromSeed(std::string(64, '5'));
  ASSERT_TRUE(signer);
  const std::string body = *norve::ToJSON(Signed(**signer));
  LocalServer server;
  ASSERT_NE(server.Port(), 0);
  for (const Repeated& r : RepeatedBodies(body)) {
    SCOPED_TRACE(r.name);
    auto reply = testsupport::RawExchange(
        server.Port(),
        testsupport::BuildRequest("POST", "/v1/assert", (*signer)->PublicKey(), r.body));
    EXPECT_EQ(reply.status, 400) << reply.whole;
    EXPECT_NE(reply.body.find("\"code\":\"INVALID\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(std::string("json: duplicate member \\\"") + r.name + "\\\""),
              std::string::npos)
        << reply.body;
  }
  // The text as signed is stored.
  auto stored = testsupport::RawExchange(
      server.Port(), testsupport::BuildRequest("POST", "/v1/assert", (*signer)->PublicKey(), body));
  EXPECT_EQ(stored.status, 201) << stored.whole;
}

TEST(RepeatedMembers, NorveVerifyRefusesThemAtEveryDepth) {
  auto signer = norve::SignerFromSeed(std::string(64, '5'));
  ASSERT_TRUE(signer);
  const std::string body = *norve::ToJSON(Signed(**signer));
  char path[] = "/tmp/norve-repeated-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const Repeated& r : RepeatedBodies(body)) {
    SCOPED_TRACE(r.name);
    std::ofstream(path, std::ios::trunc) << r.body << "\n";
    auto run = testsupport::RunProgram({NORVE_CLI_PATH, "verify", path});
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("ok "), std::string::npos) << run.out;
    // The command checks its input lines itself, before the SDK's reader would refuse them, and
    // names the member by its path ("object.value.mg").
    EXPECT_NE(run.err.find("duplicate member \""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::string(r.name) + "\""), std::string::npos) << run.err;
  }
  std::ofstream(path, std::ios::trunc) << body << "\n";
  auto run = testsupport::RunProgram({NORVE_CLI_PATH, "verify", path});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "1 ok " + (*signer)->PublicKey() + "\n");
  ::unlink(path);
}

}  // namespace
