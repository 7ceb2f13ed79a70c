// Soak: many threads share one Client and send distinct assertions to a local server. Every one
// must be stored exactly once (the server's /v1/stats count grows by exactly what was sent), no
// request may fail, and the client's resident memory must stay flat.
//
//   sdk_soak BASE_URL [THREADS=16] [TOTAL=100000]
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <norve/norve.hpp>

namespace {

// The second field of statm counts resident pages. With 4096-byte pages the factor is 4, so 2500
// pages give 10000 KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// libcurl aborts the transfer if the callback returns fewer bytes than it was given, so the full
// size is returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Returns -1 if the transfer fails or the body isn't a JSON object with "assertions". The false
// passed to parse turns a syntax error into a discarded value instead of an exception, and
// is_object rejects it.
long storedAssertions(const std::string& baseURL) {
  CURL* easy = curl_easy_init();
  std::string body;
  std::string url = baseURL + "/v1/stats";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) return -1;
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("assertions") ? j["assertions"].get<long>() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BASE_URL [THREADS] [TOTAL]\n", argv[0]);
    return 2;
  }
  const std::string baseURL = argv[1];
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  const long total = argc > 3 ? std::atol(argv[3]) : 100000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto signer = norve::GenerateSigner();
  if (!signer) return 1;
  norve::Client client = norve::NewClient(baseURL, *signer);
  // The server may already hold assertions, so only the growth from this count is judged.
  const long before = storedAssertions(baseURL);
  if (before < 0) {
    std::fprintf(stderr, "cannot read %s/v1/stats\n", baseURL.c_str());
    return 1;
  }

  std::atomic<long> next{0}, sent{0}, failed{0};
  std::mutex mu;
  std::vector<std::pair<long, long>> rss;  // (assertions sent, resident KiB)
  rss.emplace_back(0, residentKiB());
  std::string firstError;

  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment gives each index to one thread. Every thread draws one index past the
      // end before it stops, and nothing is sent for it.
      for (long i; (i = next++) < total;) {
        // Subjects repeat every 1000, but the text carries i, which keeps the assertions distinct.
        // For i = 1234: subject 234, confidence 0.5 + 34/100 = 0.84, "Anecdotal", and a hash of 64
        // '2's (1234 % 16 = 2).
        auto a = norve::NewAssertion("soak-subject-" + std::to_string(i % 1000), "soak_predicate")
                     .WithText("value-" + std::to_string(i))
                     .WithConfidence(0.5 + static_cast<double>(i % 50) / 100.0)
                     .WithSourceClass(i % 2 ? "Clinical" : "Anecdotal")
                     .WithSourceHash(std::string(64, "0123456789abcdef"[i % 16]))
                     .Build();
        auto hash = client.Assert(a);
        if (!hash) {
          std::lock_guard lock(mu);
          // A failed assertion isn't retried. Counting under the lock lets just the first failure
          // set the text.
          if (failed++ == 0) firstError = hash.error().text();
          continue;
        }
        long done = ++sent;
        // Samples memory at each tenth of the total: every 10000 for 100000. Totals below 10 use a
        // step of 1, which avoids a modulo by zero. Since ++sent yields each value once, one
        // thread takes each sample.
        if (done % (total / 10 > 0 ? total / 10 : 1) == 0) {
          std::lock_guard lock(mu);
          rss.emplace_back(done, residentKiB());
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Read after the joins, when no Assert is still running.
  const long after = storedAssertions(baseURL);

  std::printf("threads %d, sent %ld, failed %ld, %.1f s, %.0f asserts/s\n", threads, sent.load(),
              failed.load(), seconds, static_cast<double>(sent) / seconds);
  if (failed > 0) std::printf("first failure: %s\n", firstError.c_str());
  std::printf("server stored %ld new assertions (stats %ld -> %ld)\n", after - before, before,
              after);
  std::printf("client resident memory (KiB) by assertions sent:\n");
  for (auto [n, kib] : rss) std::printf("  %7ld  %ld\n", n, kib);
  // A lost assertion makes the growth too small and a doubly stored one too large. Another client
  // writing meanwhile would also upset the equality.
  bool ok = failed == 0 && sent == total && after - before == total;
  std::printf("%s\n", ok ? "OK: every assertion stored exactly once" : "FAILED");
  return ok ? 0 : 1;
}
