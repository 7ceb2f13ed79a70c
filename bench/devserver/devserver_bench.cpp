// Figures for the local server, measured on a real norve-devserver process over loopback:
//   1. verified asserts per second from client threads with pre-signed bodies, and the server's
//      CPU time per stored assertion beside one raw libsodium Ed25519 verify (goal: <= 1.5x);
//   2. skeptic query latency, median and 99th percentile, with 100,000 assertions over 1,000
//      pairs (goal: p99 under 1 ms);
//   3. resident memory per stored assertion (goal: under 1 KiB).
//
// Usage: devserver_bench [assertions] [client-threads] [server-threads]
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
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <norve/norve.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
};

// Starts the server on a free port and reads the port from its start-up line.
Child startServer(int threads) {
  int err[2];
  if (pipe(err) != 0) std::exit(1);
  std::string t = std::to_string(threads);
  // DEVSERVER=path runs another build of the server, for comparisons.
  const char* path = std::getenv("DEVSERVER") ? std::getenv("DEVSERVER") : DEVSERVER_PATH;
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(path, path, "--listen", "127.0.0.1:0", "--quiet", "--threads", t.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[256];
  while (text.find('\n') == std::string::npos) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto at = text.find("listening on 127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "server did not start: %s\n", text.c_str());
    std::exit(1);
  }
  c.port = static_cast<unsigned short>(std::atoi(text.c_str() + at + 23));
  return c;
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

  int Exchange(const std::string& request) {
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
std::vector<std::string> signedRequests(int total, int threads) {
  std::vector<std::string> out(static_cast<std::size_t>(total));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int agent = t; agent * kPerAgent < total; agent += threads) {
        auto signer = *norve::GenerateSigner();
        for (int n = agent * kPerAgent; n < std::min(total, (agent + 1) * kPerAgent); ++n) {
          norve::Assertion a = norve::NewAssertion("subject-" + std::to_string(n % kPairs), "p")
                                   .WithText("value-" + std::to_string(n / kPairs % 4))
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

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  int serverThreads = argc > 3 ? std::atoi(argv[3]) : 2;
  if (sodium_init() < 0) return 1;

  std::printf(
      "devserver benchmark: %d assertions over %d pairs, %d client threads, %d server "
      "threads\n",
      total, kPairs, clients, serverThreads);

  auto requests =
      signedRequests(total, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  Child server = startServer(serverThreads);
  Connection(server.port).Exchange("GET /v1/stats HTTP/1.1\r\nHost: x\r\n\r\n");
  long rssBefore = residentBytes(server.pid);
  double cpuBefore = cpuSeconds(server.pid);

  // 1. Asserts, with the raw verify measured beside them.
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
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (int status; waitpid(server.pid, &status, WNOHANG) == server.pid) {
    std::fprintf(stderr, "the server ended during the asserts (status %d)\n", status);
    return 1;
  }
  double cpuPer = (cpuSeconds(server.pid) - cpuBefore) / total;
  std::sort(verifies.begin(), verifies.end());
  double verify = verifies[verifies.size() / 2];
  std::vector<double> idle = rawVerifyBatches(20);
  std::sort(idle.begin(), idle.end());
  long rssAfter = residentBytes(server.pid);
  requests.clear();
  requests.shrink_to_fit();
  std::printf("stored:                            %8d of %d (201 Created)\n", created.load(),
              total);
  std::printf("asserts per second:                %8.0f\n", total / wall);
  std::printf(
      "raw libsodium Ed25519 verify:      %8.1f us CPU, during the asserts (median of %zu "
      "batches, %.1f to %.1f); %.1f us after them\n",
      verify * 1e6, verifies.size(), verifies.front() * 1e6, verifies.back() * 1e6,
      idle[idle.size() / 2] * 1e6);
  std::printf(
      "server CPU per stored assertion:   %8.1f us = %.2fx raw verify (goal <= 1.50x: %s)\n",
      cpuPer * 1e6, cpuPer / verify, cpuPer / verify <= 1.5 ? "met" : "NOT met");

  // 2. Skeptic latency, one client, random pairs.
  constexpr int kQueries = 20000;
  std::vector<double> micros;
  micros.reserve(kQueries);
  std::mt19937 rng(42);
  Connection c(server.port);
  int ok = 0;
  for (int i = 0; i < kQueries; ++i) {
    std::string req = "GET /v1/skeptic?predicate=p&subject=subject-" +
                      std::to_string(rng() % kPairs) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto t0 = Clock::now();
    ok += c.Exchange(req) == 200;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  double p50 = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];
  std::printf("skeptic queries:                   %8d answered 200 of %d\n", ok, kQueries);
  std::printf("skeptic latency median:            %8.1f us\n", p50);
  std::printf("skeptic latency p99:               %8.1f us (goal < 1000 us: %s)\n", p99,
              p99 < 1000 ? "met" : "NOT met");

  // 3. Memory.
  double perAssertion = static_cast<double>(rssAfter - rssBefore) / total;
  std::printf("resident memory:                   %8.1f MiB before, %.1f MiB after\n",
              rssBefore / 1048576.0, rssAfter / 1048576.0);
  std::printf("resident bytes per assertion:      %8.0f (goal < 1024: %s)\n", perAssertion,
              perAssertion < 1024 ? "met" : "NOT met");

  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  return 0;
}
