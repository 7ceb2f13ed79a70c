// Crash test of the local server's store: many threads assert into a server on a file, the server
// is killed with SIGKILL at a random moment, and it is started again on the same file. Every
// assertion that got a 201 must be there (by /v1/stats and by looking each one up through its
// pair's analysis), none twice, and SQLite's integrity check must say ok.
//
// Usage: devserver_crash [rounds] [client-threads] [directory]
// Prints the rounds, the acknowledged count, the count found and the count lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "devserver.hpp"

namespace {

struct Acked {
  std::string subject, hash;
};

using Child = bench::Devserver;

// Starts the server on `db` and a free port; the port comes from its start-up line.
Child startServer(const std::string& db) {
  return bench::StartDevserver(DEVSERVER_PATH, {"--threads", "2", "--db", db});
}

std::string integrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    out.clear();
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

// How many of `acked` the server has, each exactly once and as its pair's only claim.
std::size_t found(const norve::Client& client, const std::vector<Acked>& acked) {
  std::size_t n = 0;
  for (const Acked& a : acked) {
    auto r = client.Skeptic({a.subject, "p"});
    if (r && r->CandidatesCount == 1 && r->Claims.size() == 1 &&
        r->Claims[0].RepresentativeHash == a.hash)
      ++n;
  }
  return n;
}

// "assertions" of GET /v1/stats, over a plain socket (the SDK has no call for it).
std::uint64_t storedCount(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[1024];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  auto at = reply.find("\"assertions\":");
  return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 13, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  std::string db = dir + "/norve-crash-" + std::to_string(getpid()) + ".db";
  std::printf("crash test: %d rounds, %d client threads, store %s\n", rounds, threads, db.c_str());

  std::vector<std::shared_ptr<const norve::Signer>> signers;
  for (int t = 0; t < threads; ++t) signers.push_back(*norve::GenerateSigner());
  std::vector<Acked> all;
  std::mt19937 rng(std::random_device{}());
  std::uint64_t lostInRounds = 0;  // acknowledged in a round and missing right after it
  bool shrank = false;             // a restart showed fewer assertions than were acknowledged
  int damaged = 0;

  for (int round = 1; round <= rounds; ++round) {
    Child server = startServer(db);
    std::vector<std::vector<Acked>> acked(static_cast<std::size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(server.port),
                                       signers[static_cast<std::size_t>(t)]);
        for (int i = 0;; ++i) {
          // (Appended piece by piece: g++ 12 warns falsely on "r" + std::to_string(n).)
          std::string subject = "r";
          subject += std::to_string(round);
          subject += "-t";
          subject += std::to_string(t);
          subject += '-';
          subject += std::to_string(i);
          auto hash = client.Assert(norve::NewAssertion(subject, "p")
                                        .WithText("v")
                                        .WithConfidence(0.5)
                                        .WithSourceHash(std::string(64, 'a'))
                                        .Build());
          if (hash) {
            acked[static_cast<std::size_t>(t)].push_back({subject, *hash});
          } else if (!hash.error().api()) {
            return;  // the server is gone
          }
        }
      });
    }
    int delayMs = std::uniform_int_distribution<int>(100, 2000)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    for (auto& c : clients) c.join();
    std::vector<Acked> thisRound;
    for (auto& a : acked) thisRound.insert(thisRound.end(), a.begin(), a.end());
    all.insert(all.end(), thisRound.begin(), thisRound.end());

    std::string check = integrityCheck(db);
    if (check != "ok") ++damaged;
    // Started again on the same file: this round's acknowledged assertions are all there.
    Child again = startServer(db);
    auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(again.port), signers[0]);
    std::size_t here = found(client, thisRound);
    std::uint64_t stored = storedCount(again.port);
    lostInRounds += thisRound.size() - here;
    std::printf(
        "round %2d: killed after %4d ms; acknowledged %6zu, found %6zu; stored in all %7llu "
        "(acknowledged in all %zu); integrity_check %s\n",
        round, delayMs, thisRound.size(), here, static_cast<unsigned long long>(stored), all.size(),
        check.c_str());
    if (stored < all.size()) shrank = true;
    kill(again.pid, SIGKILL);
    waitpid(again.pid, nullptr, 0);
  }

  // The last start: everything acknowledged in every round.
  Child last = startServer(db);
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(last.port), signers[0]);
  std::size_t everything = found(client, all);
  kill(last.pid, SIGTERM);
  waitpid(last.pid, nullptr, 0);
  std::string check = integrityCheck(db);
  std::printf("rounds:        %d\n", rounds);
  std::printf("acknowledged:  %zu\n", all.size());
  std::printf("found:         %zu\n", everything);
  // A loss shows in its own round and again at the end; it is counted once.
  const std::uint64_t lost = std::max<std::uint64_t>(all.size() - everything, lostInRounds);
  const bool met = lost == 0 && !shrank;
  std::printf("lost:          %llu (goal 0: %s)%s\n", static_cast<unsigned long long>(lost),
              met ? "met" : "NOT met",
              shrank ? "; a restart stored fewer than were acknowledged" : "");
  std::printf("integrity_check after every kill and at the end: %s\n",
              damaged == 0 && check == "ok" ? "ok" : "NOT ok");
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
  return met && damaged == 0 && check == "ok" ? 0 : 1;
}
