// A short crash test: clients assert into a server on a file, the server is killed with SIGKILL
// at a random moment and started again on the same file; every acknowledged assertion is there,
// once, and SQLite's integrity check says ok. (bench/devserver/crash.sh runs twenty rounds.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "process.hpp"

namespace {

// An assertion whose hash the client received, so the server has promised to keep it.
struct Acked {
  std::string subject, hash;
};

// Reads the port from the server's own output, since it is started on port 0 and the system picks
// one. Returns 0 when no such line is found.
unsigned short portOf(testsupport::BackgroundProgram& server) {
  std::smatch m;
  std::string line = server.WaitForLine("listening on 127.0.0.1:");
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

// Joins the rows of the check, so a sound database gives exactly "ok" and one that cannot be
// opened gives an empty string. The handle is closed in both cases, as sqlite3_open may set one
// even when it fails.
std::string integrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* o, int, char** values, char**) {
          *static_cast<std::string*>(o) += values[0] ? values[0] : "";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

TEST(Crash, NothingAcknowledgedIsLostWhenKilled) {
  // A writable array, because mkdtemp fills in the X's in place.
  char dir[] = "/tmp/norve-crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/store.db";
  const std::vector<std::string> args = {DEVSERVER_PATH, "--listen", "127.0.0.1:0", "--quiet",
                                         "--threads",    "2",        "--db",        db};
  constexpr int kRounds = 3, kThreads = 8;
  std::mt19937 rng(std::random_device{}());
  std::vector<Acked> all;

  for (int round = 0; round < kRounds; ++round) {
    testsupport::BackgroundProgram server(args);
    unsigned short port = portOf(server);
    ASSERT_NE(port, 0) << server.Stderr();
    // One list per thread, all created before the threads start, so each client appends to its own
    // without a lock.
    std::vector<std::vector<Acked>> acked(kThreads);
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        auto client =
            norve::NewClient("http://127.0.0.1:" + std::to_string(port), *norve::GenerateSigner());
        for (int i = 0;; ++i) {
          // Round 1, thread 3, assertion 12 gives "r1-3-12": no subject is used twice, so each
          // pair should end up with a single assertion.
          std::string subject = "r";
          subject += std::to_string(round);
          subject += '-';
          subject += std::to_string(t);
          subject += '-';
          subject += std::to_string(i);
          auto hash = client.Assert(norve::NewAssertion(subject, "p")
                                        .WithText("v")
                                        .WithSourceHash(std::string(64, 'a'))
                                        .Build());
          // Noted only once the reply is in. An assertion cut off by the kill may or may not be
          // stored, and the test makes no claim about it.
          if (hash) {
            acked[static_cast<std::size_t>(t)].push_back({subject, *hash});
          } else if (!hash.error().api()) {
            return;  // killed
          }
        }
      });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
    server.Stop(SIGKILL);
    // The clients stop by themselves when their requests fail against the dead server. The lists
    // may be read only after the joins.
    for (auto& c : clients) c.join();
    for (auto& a : acked) all.insert(all.end(), a.begin(), a.end());
    EXPECT_EQ(integrityCheck(db), "ok") << "round " << round;
  }

  // A last start on the same file, after the third kill, to read everything back.
  testsupport::BackgroundProgram server(args);
  unsigned short port = portOf(server);
  ASSERT_NE(port, 0) << server.Stderr();
  auto client =
      norve::NewClient("http://127.0.0.1:" + std::to_string(port), *norve::GenerateSigner());
  std::size_t found = 0;
  for (const Acked& a : all) {
    // A lost assertion fails the counts, one stored twice would raise CandidatesCount above 1, and
    // the hash shows that it is the very one acknowledged.
    auto r = client.Skeptic({a.subject, "p"});
    bool once = r && r->CandidatesCount == 1 && r->Claims.size() == 1 &&
                r->Claims[0].RepresentativeHash == a.hash;
    EXPECT_TRUE(once) << a.subject;
    found += once;
  }
  // With nothing acknowledged, the loop above would pass without checking anything.
  EXPECT_GT(all.size(), 0u);
  EXPECT_EQ(found, all.size());
  std::printf("acknowledged %zu, found %zu after %d kills\n", all.size(), found, kRounds);
  server.Stop(SIGTERM);
  std::filesystem::remove_all(dir);
}

}  // namespace
