// Figures for the local server, measured on a real norve-devserver process over loopback:
//   1. verified asserts per second from client threads with pre-signed bodies, in memory and with
//      --db on a file, in interleaved runs (goal: the file at least 0.7 of the memory rate), and
//      the server's CPU time per stored assertion beside one raw libsodium Ed25519 verify;
//   2. skeptic query latency, median and 99th percentile, with 100,000 assertions over 1,000
//      pairs on the file (goal: p99 under 1 ms);
//   3. assert latency on other pairs while four clients analyse a pair of 100,000 values, beside
//      the same without them, in memory and on a file (goal: p99 at most 2x);
//   4. resident memory per stored assertion, and bytes per assertion on disk;
//   5. start-up time of a server whose file holds 1,000,000 assertions (goal: under 5 s);
//   6. what 100 objects of about 1 MB on one pair cost: resident memory, the reply, and 20 clients
//      that never read their replies;
//   7. listings beside writers: a search built to be slow for a naive substring search, and the
//      p99 of asserts on new pairs while four clients list 100,000 pairs, against the p99 without
//      them, in memory and on a file (goal: at most 2x).
//
// Usage: devserver_bench [assertions] [client-threads] [server-threads] [runs] [large-store]
// (environment DEVSERVER=path: the server program to measure, by default this build's)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

#include "database.hpp"
#include "devserver.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using Child = bench::Devserver;

// Starts the server on a free port (on `db` when given) and reads the port from its start-up line.
Child startServer(int threads, const std::string& db = "") {
  // DEVSERVER=path runs another build of the server, for comparisons.
  const char* path = std::getenv("DEVSERVER") ? std::getenv("DEVSERVER") : DEVSERVER_PATH;
  std::vector<std::string> args = {"--threads", std::to_string(threads)};
  if (!db.empty()) args.insert(args.end(), {"--db", db});
  return bench::StartDevserver(path, args);
}

void stopServer(Child& c, int signal = SIGKILL) {
  kill(c.pid, signal);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

std::uintmax_t fileBytes(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

// One keep-alive connection; requests are written whole and replies read by Content-Length.
class Connection {
 public:
  explicit Connection(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  }
  ~Connection() { close(fd_); }

  // The reply's status; its body goes to `body` when given.
  int Exchange(const std::string& request, std::string* body = nullptr) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    auto cl = buf_.find("Content-Length: ");
    std::size_t length = cl < headerEnd ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0;
    while (buf_.size() < headerEnd + 4 + length) {
      if (!fill()) return 0;
    }
    int status = std::atoi(buf_.c_str() + 9);
    if (body) body->assign(buf_, headerEnd + 4, length);
    buf_.erase(0, headerEnd + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

std::string post(const std::string& agent, const std::string& body) {
  return "POST /v1/assert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "X-Agent-Id: " +
         agent + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr int kPairs = 1000;
constexpr int kPerAgent = 100;

// Assertion n: pair n % 1000, agent n / 100, one of four values; no two share agent and pair.
// Assertion n of `total`, signed; `wide`: all about one pair, each with a value of its own.
std::vector<std::string> signedRequests(int total, int threads, bool wide = false) {
  std::vector<std::string> out(static_cast<std::size_t>(total));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int agent = t; agent * kPerAgent < total; agent += threads) {
        auto signer = *norve::GenerateSigner();
        for (int n = agent * kPerAgent; n < std::min(total, (agent + 1) * kPerAgent); ++n) {
          norve::Assertion a =
              norve::NewAssertion(
                  wide ? std::string("wide") : "subject-" + std::to_string(n % kPairs), "p")
                  .WithText((wide ? "wide-" : "value-") + std::to_string(wide ? n : n / kPairs % 4))
                  .WithConfidence(0.5 + 0.05 * (n % 10))
                  .WithSourceClass(n % 3 ? "Clinical" : "Observational")
                  .WithLifecycle(n % 2 ? "Approved" : "Proposed")
                  .WithSourceHash(std::string(64, "0123456789abcdef"[n % 16]))
                  .Build();
          auto message = norve::CanonicalMessage(a);
          a.Signatures = {signer->CreateSignature(*message)};
          out[static_cast<std::size_t>(n)] = post(signer->PublicKey(), *norve::ToJSON(a));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

// CPU time of one crypto_sign_verify_detached over a 32-byte message, per batch of verifies, until
// `batches` are done or `stop` is set. A virtual machine's core speed varies with its neighbours'
// load, so the reference is measured while the server works, on the same machine at the same time.
std::vector<double> rawVerifyBatches(int batches, const std::atomic<bool>* stop = nullptr) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char msg[32] = {1}, sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
  sodium_memzero(sk, sizeof sk);
  constexpr int kRounds = 500;
  std::vector<double> out;
  for (int batch = 0; batch < batches && !(stop && *stop); ++batch) {
    timespec a, b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    int ok = 0;
    for (int i = 0; i < kRounds; ++i)
      ok += crypto_sign_verify_detached(sig, msg, sizeof msg, pk) == 0;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    if (ok != kRounds) std::exit(1);
    out.push_back(((b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9) / kRounds);
  }
  return out;
}

struct SoakRun {
  double rate = 0;    // asserts per second
  double cpuPer = 0;  // server CPU seconds per stored assertion
  double verify = 0;  // raw verify, median during the run
  long rssDelta = 0;
  int created = 0;
};

// All requests into a fresh server from `clients` threads; the server is left running in `server`.
SoakRun soak(const std::vector<std::string>& requests, int clients, Child& server) {
  Connection(server.port).Exchange("GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  long rssBefore = residentBytes(server.pid);
  double cpuBefore = cpuSeconds(server.pid);
  const int total = static_cast<int>(requests.size());
  std::atomic<int> next{0}, created{0};
  std::atomic<bool> done{false};
  std::vector<double> verifies;
  std::thread reference([&] { verifies = rawVerifyBatches(1 << 30, &done); });
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      Connection c(server.port);
      for (int i; (i = next++) < total;)
        created += c.Exchange(requests[static_cast<std::size_t>(i)]) == 201;
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reference.join();
  SoakRun run;
  run.rate = total / std::chrono::duration<double>(Clock::now() - start).count();
  if (int status; waitpid(server.pid, &status, WNOHANG) == server.pid) {
    std::fprintf(stderr, "the server ended during the asserts (status %d)\n", status);
    std::exit(1);
  }
  run.cpuPer = (cpuSeconds(server.pid) - cpuBefore) / total;
  std::sort(verifies.begin(), verifies.end());
  run.verify = verifies.empty() ? 0 : verifies[verifies.size() / 2];
  run.rssDelta = residentBytes(server.pid) - rssBefore;
  run.created = created;
  return run;
}

// A file of `count` assertions as the server stores them, each with the hash of its fields (the
// start-up checks it; signatures are not stored, so none is made): 1,000 pairs, four values, 100
// assertions per agent.
void writeLargeStore(const std::string& path, int count) {
  auto db = norve::devserver::Database::Open(path);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), db.error().text().c_str());
    std::exit(1);
  }
  const char* classes[] = {"Clinical", "Observational", "Anecdotal"};
  std::vector<norve::devserver::Record> batch;
  norve::devserver::Digest agent{};
  for (int n = 0; n < count; ++n) {
    if (n % kPerAgent == 0) randombytes_buf(agent.data(), agent.size());
    norve::Assertion a = norve::NewAssertion("subject-" + std::to_string(n % kPairs), "p")
                             .WithText("value-" + std::to_string(n / kPairs % 4))
                             .WithConfidence(0.5 + 0.05 * (n % 10))
                             .WithSourceClass(classes[n % 3])
                             .WithLifecycle(n % 2 ? "Approved" : "Proposed")
                             .WithSourceHash(std::string(64, "0123456789abcdef"[n % 16]))
                             .Build();
    auto message = norve::CanonicalMessage(a);
    auto object = norve::ToJSON(a.Object);
    if (!message || !object) std::exit(1);
    batch.push_back(norve::devserver::MakeRecord(
        a, *object, norve::devserver::StoredHash(*message, agent), agent));
    if (batch.size() == 20000 || n + 1 == count) {
      if (auto appended = (*db)->Append(batch); !appended) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), appended.error().text().c_str());
        std::exit(1);
      }
      batch.clear();
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr int kContentionProbes = 2000;

struct Contention {
  double quietMedian = 0, quietP99 = 0, busyMedian = 0, busyP99 = 0, analysisMedian = 0;
  int analyses = 0;
};

// Seeds one wide pair, then times asserts on other pairs without and with four clients analysing
// the wide pair, interleaved in rounds so that both see the same machine.
Contention contention(const std::vector<std::string>& wide, const std::vector<std::string>& probes,
                      int clients, int serverThreads, const std::string& db) {
  if (!db.empty()) std::filesystem::remove(db);
  Child server = startServer(serverThreads, db);
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> seeders;
    for (int t = 0; t < clients; ++t) {
      seeders.emplace_back([&] {
        Connection c(server.port);
        for (std::size_t i; (i = next++) < wide.size();) c.Exchange(wide[i]);
      });
    }
    for (auto& t : seeders) t.join();
  }
  Connection probe(server.port);
  std::size_t nextProbe = 0;
  auto assertLatency = [&](int n, std::vector<double>& ms) {
    for (int i = 0; i < n && nextProbe < probes.size(); ++i) {
      auto t0 = Clock::now();
      probe.Exchange(probes[nextProbe++]);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };
  std::vector<double> quiet, busy, analysisMs;
  std::mutex analysisMu;
  Contention out;
  constexpr int kRounds = 10;
  const int perRound = kContentionProbes / (2 * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    assertLatency(perRound, quiet);
    std::atomic<bool> stop{false};
    std::atomic<int> analyses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        Connection c(server.port);
        while (!stop) {
          auto t0 = Clock::now();
          if (c.Exchange(
                  "GET /v1/skeptic?predicate=p&subject=wide HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ==
              200)
            analyses++;
          std::lock_guard lock(analysisMu);
          analysisMs.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    assertLatency(perRound, busy);
    stop = true;
    for (auto& t : readers) t.join();
    out.analyses += analyses;
  }
  stopServer(server);
  auto percentiles = [](std::vector<double> v, double& median, double& p99) {
    std::sort(v.begin(), v.end());
    median = v.empty() ? 0 : v[v.size() / 2];
    p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  percentiles(quiet, out.quietMedian, out.quietP99);
  percentiles(busy, out.busyMedian, out.busyP99);
  double ignored;
  percentiles(analysisMs, out.analysisMedian, ignored);
  return out;
}

// `total` signed asserts, each about a pair of its own: subject `prefix` followed by the number,
// padded with "a" to `subjectBytes` when that is longer.
std::vector<std::string> signedPairs(int total, const std::string& prefix,
                                     std::size_t subjectBytes = 0) {
  std::vector<std::string> out(static_cast<std::size_t>(total));
  std::vector<std::thread> workers;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto signer = *norve::GenerateSigner();
      for (int n = t; n < total; n += threads) {
        std::string number = std::to_string(n);
        std::string subject = prefix;
        if (subject.size() + number.size() < subjectBytes)
          subject.append(subjectBytes - subject.size() - number.size(), 'a');
        subject += number;
        norve::Assertion a = norve::NewAssertion(subject, "p")
                                 .WithText("value")
                                 .WithSourceHash(std::string(64, 'a'))
                                 .Build();
        a.Signatures = {signer->CreateSignature(*norve::CanonicalMessage(a))};
        out[static_cast<std::size_t>(n)] = post(signer->PublicKey(), *norve::ToJSON(a));
      }
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

void seed(unsigned short port, const std::vector<std::string>& requests, int clients) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> seeders;
  for (int t = 0; t < clients; ++t) {
    seeders.emplace_back([&] {
      Connection c(port);
      for (std::size_t i; (i = next++) < requests.size();) c.Exchange(requests[i]);
    });
  }
  for (auto& t : seeders) t.join();
}

void percentiles(std::vector<double> v, double& median, double& p99) {
  std::sort(v.begin(), v.end());
  median = v.empty() ? 0 : v[v.size() / 2];
  p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The "next" of a listing reply, or "" after the last page.
std::string nextCursor(const std::string& body) {
  std::size_t at = body.rfind("\"next\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return body.substr(at, body.find('"', at) - at);
}

// Listings beside writers: a search made to be slow for a naive substring search (255 "a" and a
// "b" over 2,000 subjects of 4,090 bytes) with asserts on other pairs meanwhile; then, over
// 100,000 pairs, asserts on new pairs without and with four clients listing (two asking for the
// first 100 pairs as a dashboard does, one paging through by "next", one searching), in
// interleaved rounds (goal: p99 at most 2x).
void listingsBesideWriters(int clients, int serverThreads, const std::string& db) {
  if (!db.empty()) std::filesystem::remove(db);
  Child server = startServer(serverThreads, db);
  const char* where = db.empty() ? "in memory" : "on a file";
  auto probes = signedPairs(12000, "probe-");
  std::size_t nextProbe = 0;
  // Connected after each seeding, which on a file may outlast the server's idle time limit.
  std::optional<Connection> probe;
  auto assertLatency = [&](int n, std::vector<double>& ms) {
    for (int i = 0; i < n && nextProbe < probes.size(); ++i) {
      auto t0 = Clock::now();
      if (probe->Exchange(probes[nextProbe++]) != 201) std::fprintf(stderr, "a probe failed\n");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };

  seed(server.port, signedPairs(2000, "", 4090), clients);
  probe.emplace(server.port);
  {
    const std::string search =
        "GET /v1/pairs?limit=50&q=" + std::string(255, 'a') + "b HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<double> searchMs, during, quiet;
    assertLatency(100, quiet);
    std::atomic<bool> stop{false};
    std::atomic<int> searches{0};
    std::thread searcher([&] {
      Connection c(server.port);
      while (!stop) {
        auto t0 = Clock::now();
        c.Exchange(search);
        searchMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        searches++;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asserts go on while at least ten searches run.
    while (searches < 10 && nextProbe < 2000) assertLatency(10, during);
    stop = true;
    searcher.join();
    double searchMedian, ignored, duringMedian, duringP99, quietMedian, quietP99;
    percentiles(searchMs, searchMedian, ignored);
    percentiles(during, duringMedian, duringP99);
    percentiles(quiet, quietMedian, quietP99);
    std::printf(
        "search of 256 bytes over 2000 subjects of 4090 bytes %s: median %.1f ms (%zu searches); "
        "asserts on other pairs meanwhile p99 %.2f ms, median %.2f ms (without: p99 %.2f ms, "
        "median %.2f ms)\n",
        where, searchMedian, searchMs.size(), duringP99, duringMedian, quietP99, quietMedian);
  }

  constexpr int kPairs = 100000;
  seed(server.port, signedPairs(kPairs, "pair-"), clients);
  probe.emplace(server.port);
  // Three measurements on the same store; the figure is their median ratio.
  constexpr int kRounds = 10, kPerRound = 150;
  std::vector<double> ratios;
  for (int run = 1; run <= 3; ++run) {
    std::vector<double> quiet, busy;
    std::vector<int> listed(4, 0);
    for (int round = 0; round < kRounds; ++round) {
      assertLatency(kPerRound, quiet);
      std::atomic<bool> stop{false};
      std::vector<std::thread> listers;
      for (int t = 0; t < 4; ++t) {
        listers.emplace_back([&, t] {
          Connection c(server.port);
          std::string cursor, body;
          while (!stop) {
            std::string target;
            if (t < 2) {
              target = "/v1/pairs?limit=100";
            } else if (t == 2) {
              target = "/v1/pairs?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor);
            } else {
              target = "/v1/pairs?limit=50&q=pair-9999";
            }
            if (c.Exchange("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", &body) == 200)
              listed[static_cast<std::size_t>(t)]++;
            if (t == 2) cursor = nextCursor(body);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      assertLatency(kPerRound, busy);
      stop = true;
      for (auto& t : listers) t.join();
    }
    double quietMedian, quietP99, busyMedian, busyP99;
    percentiles(quiet, quietMedian, quietP99);
    percentiles(busy, busyMedian, busyP99);
    ratios.push_back(quietP99 > 0 ? busyP99 / quietP99 : 0);
    std::printf(
        "  run %d %s: asserts on new pairs p99 %.2f ms while 4 clients list %d pairs, %.2f ms "
        "without them: %.2fx   [median %.2f ms and %.2f ms; listings: %d and %d first pages of "
        "100, %d pages of 100 by cursor, %d searches]\n",
        run, where, busyP99, kPairs, quietP99, ratios.back(), busyMedian, quietMedian, listed[0],
        listed[1], listed[2], listed[3]);
  }
  stopServer(server);
  double slower = median(ratios);
  std::printf(
      "assert latency beside listings of %d pairs %s: p99 %.2fx of the p99 without them (median "
      "of 3; goal <= 2.00x: %s)\n",
      kPairs, where, slower, slower <= 2.0 ? "met" : "NOT met");
}

// 100 assertions about one pair whose objects are about 1 MB each, then clients that ask for its
// analysis and never read the reply: what the server holds, and how fast it answers meanwhile.
void largeObjects(int serverThreads) {
  constexpr int kAssertions = 100, kStalled = 20;
  auto signer = *norve::GenerateSigner();
  std::vector<std::string> requests;
  for (int i = 0; i < kAssertions; ++i) {
    std::string value(1'000'000, static_cast<char>('a' + i % 26));
    value += std::to_string(i);
    norve::Assertion a = norve::NewAssertion("large", "p")
                             .WithText(value)
                             .WithSourceHash(std::string(64, 'a'))
                             .Build();
    a.Signatures = {signer->CreateSignature(*norve::CanonicalMessage(a))};
    requests.push_back(post(signer->PublicKey(), *norve::ToJSON(a)));
  }
  Child server = startServer(serverThreads);
  long before = residentBytes(server.pid);
  int created = 0;
  {
    Connection c(server.port);
    for (const auto& r : requests) created += c.Exchange(r) == 201;
  }
  requests.clear();
  long stored = residentBytes(server.pid);
  const std::string ask =
      "GET /v1/skeptic?predicate=p&subject=large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::size_t replyBytes = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) replyBytes += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long held = residentBytes(server.pid);
  auto t0 = Clock::now();
  int stats = Connection(server.port).Exchange("GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  double statsMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  for (int fd : stalled) close(fd);
  stopServer(server);
  std::printf(
      "large objects: %d of %d assertions of about 1 MB on one pair stored; resident %+.0f MiB "
      "after storing them; one analysis reply %.2f MiB; with %zu clients not reading theirs, "
      "resident %+.0f MiB and stats answered %d in %.2f ms\n",
      created, kAssertions, (stored - before) / 1048576.0, replyBytes / 1048576.0, stalled.size(),
      (held - before) / 1048576.0, stats, statsMs);
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  int serverThreads = argc > 3 ? std::atoi(argv[3]) : 2;
  int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  int large = argc > 5 ? std::atoi(argv[5]) : 1000000;
  if (sodium_init() < 0) return 1;
  // SECTIONS=1,3 runs only those sections (the soak always runs: the others use its server).
  const char* sections = std::getenv("SECTIONS");
  auto want = [sections](char n) { return !sections || std::strchr(sections, n) != nullptr; };
  char dirTemplate[] = "/tmp/norve-devserver-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;

  std::printf(
      "devserver benchmark: %d assertions over %d pairs, %d client threads, %d server threads, "
      "%d interleaved runs in memory and on a file in %s\n",
      total, kPairs, clients, serverThreads, runs, dir.c_str());

  auto requests =
      signedRequests(total, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

  // 1. Asserts, in memory and on a file, interleaved; the last server on a file stays up.
  std::vector<double> memoryRates, fileRates, ratios, cpuPers, verifiesDuring;
  SoakRun lastMemory;
  Child fileServer;
  std::string fileDb;
  for (int run = 1; run <= runs; ++run) {
    Child memory = startServer(serverThreads);
    lastMemory = soak(requests, clients, memory);
    stopServer(memory);
    fileDb = dir + "/soak-" + std::to_string(run) + ".db";
    if (fileServer.pid > 0) stopServer(fileServer);
    fileServer = startServer(serverThreads, fileDb);
    SoakRun onFile = soak(requests, clients, fileServer);
    if (lastMemory.created != total || onFile.created != total) {
      std::fprintf(stderr, "stored %d in memory and %d on the file, of %d\n", lastMemory.created,
                   onFile.created, total);
      return 1;
    }
    memoryRates.push_back(lastMemory.rate);
    fileRates.push_back(onFile.rate);
    ratios.push_back(onFile.rate / lastMemory.rate);
    cpuPers.push_back(lastMemory.cpuPer);
    verifiesDuring.push_back(lastMemory.verify);
    std::printf("run %d: asserts per second          %8.0f in memory, %8.0f on a file: %.2fx\n",
                run, lastMemory.rate, onFile.rate, onFile.rate / lastMemory.rate);
  }
  requests.clear();
  requests.shrink_to_fit();
  double ratio = median(ratios);
  std::printf("asserts per second (median):       %8.0f in memory, %8.0f on a file\n",
              median(memoryRates), median(fileRates));
  std::printf("file against memory (median):      %8.2fx (goal >= 0.70x: %s)\n", ratio,
              ratio >= 0.7 ? "met" : "NOT met");
  double cpuPer = median(cpuPers), verify = median(verifiesDuring);
  std::printf(
      "server CPU per stored assertion:   %8.1f us in memory = %.2fx raw verify of %.1f us "
      "(goal <= 1.50x: %s)\n",
      cpuPer * 1e6, cpuPer / verify, verify * 1e6, cpuPer / verify <= 1.5 ? "met" : "NOT met");

  // 2. Skeptic latency, one client, random pairs, on the file.
  constexpr int kQueries = 20000;
  if (want('2')) {
    std::vector<double> micros;
    micros.reserve(kQueries);
    std::mt19937 rng(42);
    int ok = 0;
    {
      Connection c(fileServer.port);
      for (int i = 0; i < kQueries; ++i) {
        std::string req = "GET /v1/skeptic?predicate=p&subject=subject-" +
                          std::to_string(rng() % kPairs) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto t0 = Clock::now();
        ok += c.Exchange(req) == 200;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    std::sort(micros.begin(), micros.end());
    double p50 = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];
    std::printf(
        "skeptic queries:                   %8d answered 200 of %d (%d stored, on a file)\n", ok,
        kQueries, total);
    std::printf("skeptic latency median:            %8.1f us\n", p50);
    std::printf("skeptic latency p99:               %8.1f us (goal < 1000 us: %s)\n", p99,
                p99 < 1000 ? "met" : "NOT met");
  }

  // 3. Asserts on other pairs while analyses of a pair of many values run: each pair has a lock
  //    of its own, so they should not wait for those analyses at all (goal: p99 at most twice
  //    the p99 without them), in memory and on a file.
  if (want('3')) {
    constexpr int kWide = 100000;
    auto wide = signedRequests(
        kWide, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), true);
    auto probes = signedRequests(kContentionProbes + kPerAgent, 1);  // other pairs
    for (bool onFile : {false, true}) {
      Contention c =
          contention(wide, probes, clients, serverThreads + 4, onFile ? dir + "/wide.db" : "");
      double slower = c.quietP99 > 0 ? c.busyP99 / c.quietP99 : 0;
      std::printf(
          "assert latency, %d-value pair %s: p99 %.2f ms while 4 clients analyse it, %.2f ms "
          "without them: %.2fx (goal <= 2.00x: %s)   [median %.2f ms and %.2f ms; %d analyses, "
          "median %.1f ms each; %d server threads]\n",
          kWide, onFile ? "on a file" : "in memory", c.busyP99, c.quietP99, slower,
          slower <= 2.0 ? "met" : "NOT met", c.busyMedian, c.quietMedian, c.analyses,
          c.analysisMedian, serverThreads + 4);
    }
  }

  // 4. Memory and disk.
  double perAssertion = static_cast<double>(lastMemory.rssDelta) / total;
  std::printf("resident bytes per assertion:      %8.0f in memory (goal < 1024: %s)\n",
              perAssertion, perAssertion < 1024 ? "met" : "NOT met");
  std::uintmax_t running = fileBytes(fileDb) + fileBytes(fileDb + "-wal");
  stopServer(fileServer, SIGTERM);  // a clean stop folds the WAL into the file
  std::printf(
      "bytes per assertion on disk:       %8.0f (file and WAL while serving: %.1f MiB; "
      "%.1f MiB after a clean stop)\n",
      static_cast<double>(fileBytes(fileDb)) / total, running / 1048576.0,
      fileBytes(fileDb) / 1048576.0);

  // 5. Start-up of a large store.
  if (large > 0 && want('5')) {
    std::string largeDb = dir + "/large.db";
    writeLargeStore(largeDb, large);
    std::vector<double> seconds;
    long rss = 0;
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      Child server = startServer(serverThreads, largeDb);
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      rss = residentBytes(server.pid);
      Connection c(server.port);
      if (c.Exchange("GET /v1/skeptic?predicate=p&subject=subject-7 HTTP/1.1\r\nHost: "
                     "127.0.0.1\r\n\r\n") != 200)
        std::fprintf(stderr, "the large store does not answer a query\n");
      stopServer(server, SIGTERM);
    }
    double startup = median(seconds);
    std::printf(
        "start-up with %d stored:      %8.2f s (median of 3; goal < 5 s: %s), resident "
        "%.0f MiB\n",
        large, startup, startup < 5 ? "met" : "NOT met", rss / 1048576.0);
    std::printf("bytes per assertion on disk:       %8.0f with %d stored\n",
                static_cast<double>(fileBytes(largeDb)) / large, large);
  }
  // 6. Large objects.
  if (want('6')) largeObjects(serverThreads);
  // 7. Listings beside writers, in memory and on a file.
  if (want('7')) {
    for (bool onFile : {false, true})
      listingsBesideWriters(clients, serverThreads + 4, onFile ? dir + "/listed.db" : "");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
