// The program itself, on its fixed port 3000: with nothing listening, and against the local
// server twice in a row. CTest runs these under a resource lock on the port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "raw_http.hpp"

namespace {

// The program prints this even when its claims could not be stored, so both tests expect it.
const std::string kSeeded =
    "\u2713 Seeded 3 conflicting claims about Semaglutide muscle_effect\n\n";
// The time stamp that starts a log line, with the space after it.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Splits at line breaks and drops them. A break at the very end adds no empty entry, but a blank
// line in between is kept as "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The expected report, line by line; "<id>" stands for 16 lowercase hex digits and "...",
// "<n>" for a number.
void expectReport(const std::string& out, const std::vector<std::string>& want) {
  auto got = lines(out);
  // Stops here on a different line count, since the loop below indexes got by the positions of
  // want.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string pattern;
    // Turns the expected line into a regular expression: placeholders become patterns, and
    // characters special to regular expressions are escaped, so the points and brackets in "0.81
    // (0.0=unanimous" match only themselves.
    for (std::size_t j = 0; j < want[i].size(); ++j) {
      if (want[i].compare(j, 4, "<id>") == 0) {
        pattern += "[0-9a-f]{16}\\.\\.\\.";
        // With the loop's own step this passes the four characters of "<id>".
        j += 3;
      } else if (want[i].compare(j, 3, "<n>") == 0) {
        pattern += "\\d+";
        j += 2;
      } else if (std::string("\\^$.|?*+()[]{}").find(want[i][j]) != std::string::npos) {
        pattern += std::string("\\") + want[i][j];
      } else {
        pattern += want[i][j];
      }
    }
    EXPECT_TRUE(std::regex_match(got[i], std::regex(pattern)))
        << "line " << i + 1 << ": got \"" << got[i] << "\", want \"" << want[i] << "\"";
  }
}

// The program makes a new signer on each start, so after run 2 the server holds six candidates,
// and each claim has two assertions from two agents. The shares do not move, because the three
// claims grow alike.
std::vector<std::string> expectedRun(int run) {
  std::string n = std::to_string(run);
  std::vector<std::string> want = {
      "\u2713 Seeded 3 conflicting claims about Semaglutide muscle_effect",
      "",
      "=== Skeptic Analysis: Semaglutide muscle_effect ===",
      "",
      "Status: Contested",
      "Conflict Score: 0.81 (0.0=unanimous, 1.0=chaos)",
      "Candidates Considered: " + std::to_string(3 * run),
      "Computed At: <n>",
      "",
      "Competing Claims:",
      "",
  };
  // The shares follow from the seeded claims and the weights in weights_test.cpp: 0.85, 0.75 * 0.6
  // = 0.45 and 0.6 * 0.3 * 0.7 = 0.126 add up to 1.426, which gives 59.6, 31.6 and 8.8 percent.
  struct Claim {
    const char* value;
    const char* share;
  } claims[] = {{"significant_loss", "59.6"}, {"minimal_loss", "31.6"}, {"no_effect", "8.8"}};
  int number = 0;
  for (const Claim& c : claims) {
    want.push_back("Claim #" + std::to_string(++number) + ": " + c.value);
    want.push_back("  Weight Share: " + std::string(c.share) + "%");
    want.push_back("  Assertions: " + n);
    want.push_back("  Representative: <id>");
    // Each seeded source hash is one digit repeated, 1 to 3 in the order of the claims, so the
    // shown part is known exactly.
    want.push_back("  Source: " + std::string(16, static_cast<char>('0' + number)) + "...");
    want.push_back("  Supporting Agents:");
    // Each agent has made three assertions, and 0.75 is what weights_test.cpp expects of
    // TrustScore(3).
    for (int agent = 0; agent < run; ++agent) want.push_back("    - <id> (trust: 0.75)");
    want.push_back("");
  }
  want.push_back("=== Interpretation ===");
  want.push_back("");
  want.push_back("\u26a0\ufe0f Contested: No clear consensus. Significant disagreement exists.");
  want.push_back("  DO NOT rely on any single answer. Review all claims and sources.");
  want.push_back("  This requires human judgment or additional research.");
  return want;
}

TEST(SkepticProgram, NothingListening) {
  int probe = testsupport::ConnectLoopback(3000);
  // Closed before the assertion, which would leave the test with the socket still open.
  if (probe >= 0) close(probe);
  ASSERT_LT(probe, 0) << "something else listens on 127.0.0.1:3000";

  auto run = testsupport::RunProgram({SKEPTIC_PATH});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, kSeeded);
  auto err = lines(run.err);
  // Three seeding warnings and then the failed query: a claim that cannot be stored does not stop
  // the program, a failed query ends it with status 1.
  ASSERT_EQ(err.size(), 4u) << run.err;
  for (int i = 0; i < 3; ++i) {
    std::regex warning(kStamp + "Warning: Failed to seed claim" + std::to_string(i + 1) +
                       ": norve: request failed: .+");
    EXPECT_TRUE(std::regex_match(err[i], warning)) << err[i];
  }
  EXPECT_TRUE(
      std::regex_match(err[3], std::regex(kStamp + "Failed to query: norve: request failed: .+")))
      << err[3];
}

TEST(SkepticProgram, AgainstLocalServerTwice) {
  // One server serves both runs, so the second adds to the claims of the first.
  testsupport::BackgroundProgram server({DEVSERVER_PATH, "--listen", "127.0.0.1:3000", "--quiet"});
  // The program does not retry, so it must not start before the server listens.
  ASSERT_NE(server.WaitForLine("listening on 127.0.0.1:3000"), "") << server.Stderr();

  for (int run = 1; run <= 2; ++run) {
    // Taken before the program starts, and cut down to whole milliseconds below, so a stamp made
    // during the run cannot be smaller.
    auto before = std::chrono::system_clock::now();
    auto result = testsupport::RunProgram({SKEPTIC_PATH});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expectReport(result.out, expectedRun(run));

    // The server stamps its analysis in Unix milliseconds.
    std::smatch m;
    // The match points into result.out, which therefore has to outlive m.
    ASSERT_TRUE(std::regex_search(result.out, m, std::regex("Computed At: (\\d+)")));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch());
    EXPECT_GE(std::stoull(m[1]), static_cast<unsigned long long>(ms.count()));
    // One minute is the most the stamp may lie after the start of the run.
    EXPECT_LT(std::stoull(m[1]), static_cast<unsigned long long>(ms.count()) + 60'000);
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
}

}  // namespace
