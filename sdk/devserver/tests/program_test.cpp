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

  const std::vector<std::vector<std::string>> bad = {
      {"--listen"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:70000"},
      {"--listen", ":3000"},
      {"--listen", "h:x"},
      {"--threads", "0"},
      {"--read-timeout-ms"},
      {"--bogus"},
      {"extra"},
  };
  for (auto args : bad) {
    args.insert(args.begin(), DEVSERVER_PATH);
    auto run = testsupport::RunProgram(args);
    EXPECT_EQ(run.exitStatus, 2) << args.back();
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << args.back();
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

  // The same port cannot be taken twice.
  auto second = testsupport::RunProgram({DEVSERVER_PATH, "--listen", "127.0.0.1:" + m[1].str()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + m[1].str()), std::string::npos)
      << second.err;

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
