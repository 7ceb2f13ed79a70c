// The norve-devserver program: flags, its start-up line, its log, and stopping on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "process.hpp"
#include "raw_http.hpp"

namespace {

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Program, Flags) {
  auto help = testsupport::RunProgram({DEVSERVER_PATH, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("--listen HOST:PORT"), std::string::npos);
  EXPECT_NE(help.out.find("--db PATH"), std::string::npos);
  auto version = testsupport::RunProgram({DEVSERVER_PATH, "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(norve-devserver \d+\.\d+\.\d+\n)")))
      << version.out;

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{"--listen"}, "--listen"},
      {{"--listen", "127.0.0.1"}, "--listen: takes HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "port 70000 is out of range (0 to 65535)"},
      {{"--listen", ":99999999999"}, "port 99999999999 is out of range"},
      {{"--listen", "h:x"}, "\"x\" is not a port number"},
      {{"--listen", "h:"}, "\"\" is not a port number"},
      {{"--db"}, "--db"},
      {{"--db", ""}, "--db: takes the path of a database file"},
      {{"--max-connections", "0"}, "--max-connections"},
      {{"--threads", "0"}, "--threads"},
      {{"--read-timeout-ms"}, "--read-timeout-ms"},
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
  };
  for (auto c : bad) {
    c.args.insert(c.args.begin(), DEVSERVER_PATH);
    auto run = testsupport::RunProgram(c.args);
    EXPECT_EQ(run.exitStatus, 2) << c.args.back();
    EXPECT_NE(run.err.find("Usage: norve-devserver"), std::string::npos) << c.args.back();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(Program, ListensLogsAndStops) {
  testsupport::BackgroundProgram server({DEVSERVER_PATH, "--listen", "127.0.0.1:0"});
  std::string line = server.WaitForLine("listening on");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(kStamp + R"(listening on 127\.0\.0\.1:(\d+))")))
      << server.Stderr();
  auto port = static_cast<unsigned short>(std::stoi(m[1]));
  ASSERT_NE(port, 0);

  auto stats =
      testsupport::RawExchange(port, testsupport::BuildRequest("GET", "/v1/stats", "", ""));
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(server.WaitForLine("GET /v1/stats 200"), "");

  // The same port cannot be taken twice, and the user is told so in plain words.
  auto second = testsupport::RunProgram({DEVSERVER_PATH, "--listen", "127.0.0.1:" + m[1].str()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(second.err, std::regex(kStamp + "listen tcp 127\\.0\\.0\\.1:" +
                                                      m[1].str() + ": address already in use\n")))
      << second.err;

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
