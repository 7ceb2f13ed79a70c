// https beside plain http through the same nginx in front of the local server (the test
// gateway, testing/gateway.hpp: a test CA, nginx terminating TLS with HTTP/2 by ALPN).
//
//   1. Warm synchronous Assert, one call after another: https against plain http through the
//      same nginx (goal: at most 1.15 times the time per call; connections and TLS sessions are
//      reused, so a handshake is paid once per connection, never per call).
//   2. The TLS handshakes nginx made for N calls in flight (goal: at most MaxConnections).
//   3. N AssertAsync in flight from one thread: https against plain http (goal: at least 0.9
//      of the calls per second).
//
// Each figure is the median of interleaved runs, both sides on the same client cores, nginx and
// the local server on cores of their own. HTTP/2 is what the client speaks over https here; the
// same figures over HTTP/1.1 (a site that offers only it) are printed beside.
//
// Usage: norve_tls_bench [calls=10000] [runs=5] [server-cores=0,1] [client-cores=2,3]
//                        [connections=8 (ClientOptions::MaxConnections)] [sync-calls=2000]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cores.hpp"
#include "gateway.hpp"
#include "norve/norve.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using norve::testing::Gateway;
using Site = Gateway::Site;

const std::string kSourceHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using benchsupport::Cores;

std::vector<norve::Assertion> assertions(const std::string& tag, int n) {
  std::vector<norve::Assertion> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(norve::NewAssertion(tag + "-" + std::to_string(i), "tls_bench")
                      .WithText("no_effect")
                      .WithConfidence(0.85)
                      .WithSourceHash(kSourceHash)
                      .Build());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Side {
  const char* name;
  Site site;
  std::vector<double> syncMicros;  // per call
  std::vector<double> asyncPerSecond;
  std::vector<double> syncCpu, asyncCpu;  // this process's CPU microseconds per call
  std::size_t handshakes = 0;             // most connections any one run of N calls in flight made
  int failed = 0;
};

// `n` Assert one after another on a warm client: microseconds per call.
double oneAfterAnother(const norve::Client& client, std::vector<norve::Assertion> batch,
                       int& failed) {
  const auto start = Clock::now();
  for (auto& a : batch) failed += client.Assert(std::move(a)) ? 0 : 1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(batch.size());
}

// `n` AssertAsync from this thread, then waiting for all: calls per second.
double inFlight(const norve::Client& client, std::vector<norve::Assertion> batch, int& failed) {
  const int n = static_cast<int>(batch.size());
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  const auto start = Clock::now();
  for (auto& a : batch) {
    client.AssertAsync({}, std::move(a), [&](norve::Result<std::string> hash) {
      std::lock_guard lock(mu);
      if (!hash) ++failed;
      if (++answered == n) cv.notify_one();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered == n; });
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU microseconds this process (the client alone) has used so far.
double cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const cpu_set_t serverCores = Cores(argc > 3 ? argv[3] : "0,1");
  const cpu_set_t clientCores = Cores(argc > 4 ? argv[4] : "2,3");
  const std::size_t connections = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 8;
  const int syncCalls = argc > 6 ? std::atoi(argv[6]) : 2000;
  signal(SIGPIPE, SIG_IGN);

  // nginx and the local server inherit the server cores; then this process moves to its own.
  sched_setaffinity(0, sizeof serverCores, &serverCores);
  Gateway gateway(DEVSERVER_PATH, {"--quiet", "--threads", std::to_string(CPU_COUNT(&serverCores))},
                  CPU_COUNT(&serverCores));
  if (!gateway.Started()) {
    std::fprintf(stderr, "the gateway did not start: %s\n", gateway.Failure().c_str());
    return 1;
  }
  sched_setaffinity(0, sizeof clientCores, &clientCores);
  auto signer = norve::GenerateSigner();
  if (!signer) return 1;

  std::vector<Side> sides = {{"http (plain)", Site::Plain, {}, {}, {}, {}, 0, 0},
                             {"https, HTTP/2", Site::Http2, {}, {}, {}, {}, 0, 0},
                             {"https, HTTP/1.1", Site::Http11, {}, {}, {}, {}, 0, 0}};
  for (int r = 0; r < runs; ++r) {
    // Each side a client of its own per run, warmed by one call, in an order that turns.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      norve::ClientOptions options;
      options.CaFile = gateway.Certificates().caFile;
      options.MaxConnections = connections;
      const std::string tag = std::string(side.name).substr(0, 5) + std::to_string(r);
      {
        auto client = norve::NewClient(gateway.URL(side.site), *signer, options);
        (void)client.Assert(assertions("warm-s" + tag, 1)[0]);
        auto batch = assertions("s" + tag + std::string(side.name), syncCalls);
        const double cpu = cpuMicros();
        side.syncMicros.push_back(oneAfterAnother(client, std::move(batch), side.failed));
        side.syncCpu.push_back((cpuMicros() - cpu) / syncCalls);
      }
      {
        auto client = norve::NewClient(gateway.URL(side.site), *signer, options);
        const std::size_t before = gateway.ConnectionsServed(side.site);
        auto batch = assertions("a" + tag + std::string(side.name), calls);
        const double cpu = cpuMicros();
        side.asyncPerSecond.push_back(inFlight(client, std::move(batch), side.failed));
        side.asyncCpu.push_back((cpuMicros() - cpu) / calls);
        side.handshakes = std::max(side.handshakes, gateway.ConnectionsServed(side.site) - before);
      }
      std::printf("  run %d %-16s Assert %7.1f us/call   %d AssertAsync %8.0f calls/s\n", r,
                  side.name, side.syncMicros.back(), calls, side.asyncPerSecond.back());
    }
  }

  const Side& plain = sides[0];
  const double plainSync = median(plain.syncMicros);
  const double plainAsync = median(plain.asyncPerSecond);
  std::printf(
      "\nmedians of %d interleaved runs, MaxConnections %zu, client cores apart from "
      "nginx's and the server's:\n",
      runs, connections);
  std::printf("  %-16s warm Assert %7.1f us/call, %d AssertAsync %8.0f calls/s\n", plain.name,
              plainSync, calls, plainAsync);
  std::printf("  %-16s client CPU per call: Assert %.1f us, AssertAsync %.1f us\n", "",
              median(plain.syncCpu), median(plain.asyncCpu));
  for (std::size_t i = 1; i < sides.size(); ++i) {
    const Side& s = sides[i];
    const double sync = median(s.syncMicros) / plainSync;
    const double async = median(s.asyncPerSecond) / plainAsync;
    std::printf("  %-16s warm Assert %7.1f us/call, %d AssertAsync %8.0f calls/s\n", s.name,
                median(s.syncMicros), calls, median(s.asyncPerSecond));
    std::printf("  %-16s client CPU per call: Assert %.1f us, AssertAsync %.1f us\n", "",
                median(s.syncCpu), median(s.asyncCpu));
    std::printf("    warm Assert over %s / over http: %.2f (goal <= 1.15): %s\n", s.name, sync,
                verdict(sync <= 1.15));
    std::printf(
        "    TLS handshakes for %d calls in flight: %zu at most in a run (goal <= %zu): %s\n",
        calls, s.handshakes, connections, verdict(s.handshakes <= connections));
    std::printf("    AssertAsync over %s / over http: %.2f (goal >= 0.9): %s\n", s.name, async,
                verdict(async >= 0.9));
  }
  int failed = 0;
  for (const Side& s : sides) failed += s.failed;
  std::printf("failed calls: %d\n", failed);
  return failed == 0 ? 0 : 1;
}
