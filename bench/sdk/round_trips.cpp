// A fixed number of Assert round trips, or of the raw sign + libcurl POST loop they are judged
// against, for instruction counting (valgrind --tool=callgrind) and system call counting (strace
// -c), where a timed benchmark's varying iteration count gets in the way. The loops are the ones
// of norve_bench. bench/sdk/count.sh runs them.
//
//   norve_round_trips serve            prints the port of a reply server, serves until stdin ends
//   norve_round_trips raw|sdk PORT N   N round trips against 127.0.0.1:PORT (0: a server in here)
#include <curl/curl.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "norve/norve.hpp"
#include "reply_server.hpp"
#include "round_trip.hpp"

namespace {

int raw(const std::shared_ptr<const norve::Signer>& signer, const std::string& base, long n) {
  std::uint8_t pk[32], sk[64], msg[32] = {2}, sig[64];
  crypto_sign_keypair(pk, sk);
  const norve::Assertion a = *norve::SignAssertion(*signer, bench::Sample());
  std::string body = *norve::ToJSON(a);
  std::string url = base + "/v1/assert";
  bench::RawPost post(url, body, signer->PublicKey());
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
    if (!post.Perform()) ++failed;
  }
  return failed;
}

int sdk(const std::shared_ptr<const norve::Signer>& signer, const std::string& base, long n) {
  norve::Client client = norve::NewClient(base, signer);
  norve::Assertion a = bench::Sample();
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    auto hash = client.Assert(a);
    if (!hash) {
      if (failed++ == 0) std::fprintf(stderr, "%s\n", hash.error().text().c_str());
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
    ReplyServer server(bench::kAssertReply);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (argc != 4 || (std::strcmp(argv[1], "raw") != 0 && std::strcmp(argv[1], "sdk") != 0)) {
    std::fprintf(stderr, "usage: %s serve | %s raw|sdk PORT N\n", argv[0], argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const long n = std::atol(argv[3]);
  std::unique_ptr<ReplyServer> local;
  if (port == 0) local = std::make_unique<ReplyServer>(bench::kAssertReply);
  const std::string base = "http://127.0.0.1:" + std::to_string(port == 0 ? local->port() : port);
  auto signer = *norve::GenerateSigner();
  int failed = std::strcmp(argv[1], "raw") == 0 ? raw(signer, base, n) : sdk(signer, base, n);
  if (failed != 0) std::fprintf(stderr, "%d of %ld round trips failed\n", failed, n);
  return failed == 0 ? 0 : 1;
}
