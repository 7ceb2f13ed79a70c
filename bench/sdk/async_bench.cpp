// Calls in flight from one thread against the local server, beside their anchor, and the memory
// each call in flight holds.
//
//   1. N AssertAsync from one thread (every call answered once, all stored) against 8 threads
//      calling Assert, both on the same client cores, the server pinned to cores of its own;
//      medians of interleaved runs and their ratio (goal >= 1.0).
//   2. The heap each call in flight holds beyond its body (goal <= 8 KiB): N calls held in
//      flight by a server that takes the connections and never answers.
//
// Usage: norve_async_bench [calls=10000] [runs=5] [server-cores=0,1] [client-cores=2,3]
//                          [connections=64 (ClientOptions::MaxConnections)]
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cores.hpp"
#include "devserver.hpp"
#include "norve/norve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSourceHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using benchsupport::Cores;

using Server = bench::Devserver;

// norve-devserver in memory, on its own cores, with as many threads as it has cores.
Server startServer(const cpu_set_t& set) {
  return bench::StartDevserver(DEVSERVER_PATH, {"--threads", std::to_string(CPU_COUNT(&set))},
                               &set);
}

std::vector<norve::Assertion> assertions(const std::string& tag, int n) {
  std::vector<norve::Assertion> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(norve::NewAssertion(tag + "-" + std::to_string(i), "bench_effect")
                      .WithText("no_effect")
                      .WithConfidence(0.85)
                      .WithSourceClass("Clinical")
                      .WithSourceHash(kSourceHash)
                      .Build());
  }
  return out;
}

struct Run {
  double perSecond = 0;
  int answered = 0;
  int stored = 0;
};

// N AssertAsync from this one thread, then waiting for every completion.
Run inFlight(const norve::Client& client, std::vector<norve::Assertion> batch) {
  const int n = static_cast<int>(batch.size());
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  int stored = 0;
  const auto start = Clock::now();
  for (auto& a : batch) {
    client.AssertAsync({}, std::move(a), [&](norve::Result<std::string> hash) {
      std::lock_guard lock(mu);
      ++answered;
      if (hash && !hash->empty()) ++stored;
      if (answered == n) cv.notify_one();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered == n; });
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return {n / s, answered, stored};
}

// The same assertions from 8 threads calling Assert.
Run eightThreads(const norve::Client& client, std::vector<norve::Assertion> batch) {
  const int n = static_cast<int>(batch.size());
  std::atomic<int> next{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        auto hash = client.Assert(std::move(batch[static_cast<std::size_t>(i)]));
        if (hash && !hash->empty()) ++stored;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return {n / s, n, stored.load()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A port that takes connections (the kernel's backlog does) and never answers.
int silentPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks + mallinfo2().hblkhd;
}

void memoryPerCall(const std::shared_ptr<const norve::Signer>& signer, int n) {
  int fd = -1;
  const int port = silentPort(fd);
  auto client = norve::NewClient("http://127.0.0.1:" + std::to_string(port), signer);
  // The engine's threads and first transfer exist before the count starts.
  {
    std::stop_source warm;
    auto f = client.AssertAsync(warm.get_token(), assertions("warm", 1)[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    warm.request_stop();
    (void)f.get();
  }
  auto batch = assertions("mem", n);
  const std::size_t body = norve::ToJSON(batch[0]).value_or("").size() + 150;  // + signature entry
  std::stop_source stop;
  std::atomic<int> ended{0};
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = heapInUse();
  for (auto& a : batch) {
    client.AssertAsync(stop.get_token(), std::move(a),
                       [&](norve::Result<std::string>) { ++ended; });
  }
  batch.clear();
  batch.shrink_to_fit();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all signed and in the engine's hands
  const std::size_t during = heapInUse();
  stop.request_stop();
  while (ended.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double perCall = static_cast<double>(during - before) / n;
  std::printf(
      "memory per call in flight: %.0f bytes held, %.0f of them beyond its ~%zu-byte body "
      "(goal <= 8192): %s\n",
      perCall, perCall - static_cast<double>(body), body,
      perCall - static_cast<double>(body) <= 8192 ? "met" : "NOT met");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const cpu_set_t serverCores = Cores(argc > 3 ? argv[3] : "0,1");
  const cpu_set_t clientCores = Cores(argc > 4 ? argv[4] : "2,3");
  const std::size_t connections = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 64;
  signal(SIGPIPE, SIG_IGN);

  Server server = startServer(serverCores);
  sched_setaffinity(0, sizeof clientCores, &clientCores);  // every client thread inherits it
  auto signer = norve::GenerateSigner();
  if (!signer) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port);

  std::vector<double> async, sync;
  bool allOnce = true;
  bool allStored = true;
  for (int r = 0; r < runs; ++r) {
    // A client of its own for each run, warmed by one call; the order alternates.
    for (int k = 0; k < 2; ++k) {
      const bool asyncFirst = r % 2 == 0;
      const bool isAsync = (k == 0) == asyncFirst;
      norve::ClientOptions options;
      options.MaxConnections = connections;
      auto client = norve::NewClient(url, *signer, options);
      (void)client.Assert(assertions("warm" + std::to_string(r) + (isAsync ? "a" : "s"), 1)[0]);
      auto batch = assertions("r" + std::to_string(r) + (isAsync ? "a" : "s"), calls);
      Run got =
          isAsync ? inFlight(client, std::move(batch)) : eightThreads(client, std::move(batch));
      allOnce = allOnce && got.answered == calls;
      allStored = allStored && got.stored == calls;
      (isAsync ? async : sync).push_back(got.perSecond);
      std::printf("  run %d %-28s %8.0f calls/s, %d answered, %d stored\n", r,
                  isAsync ? "AssertAsync from one thread:" : "8 threads calling Assert:",
                  got.perSecond, got.answered, got.stored);
    }
  }
  const double a = median(async);
  const double s = median(sync);
  std::printf("%d AssertAsync in flight from one thread: %.0f calls/s (median of %d)\n", calls, a,
              runs);
  std::printf("8 threads calling Assert:                  %.0f calls/s (median of %d)\n", s, runs);
  std::printf("every call answered once: %s; all stored: %s\n", allOnce ? "yes" : "NO",
              allStored ? "yes" : "NO");
  std::printf("AssertAsync (one thread) / Assert (8 threads): %.2f (goal >= 1.0): %s\n", a / s,
              a / s >= 1.0 ? "met" : "NOT met");

  kill(server.pid, SIGKILL);
  waitpid(server.pid, nullptr, 0);
  memoryPerCall(*signer, calls);
  return 0;
}
