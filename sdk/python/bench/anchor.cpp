// The C++ side of the Python package's figures: the same work as bench.py's Python side, timed
// the same way, so that the two can be compared as a ratio.
//
// Usage: norve_python_anchor MODE URL N TAG
//   assert        N Assert calls in a loop on one thread
//   assert_async  N AssertAsync from one thread, then every future waited for
//   assert_all    one AssertAll of N
//   decode        N FromJSON of the analysis text on standard input (URL unused)
// Prints the seconds the timed part took. Assertions are new each run (TAG goes in the object).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "norve/norve.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<norve::Assertion> Batch(int n, const std::string& tag) {
  std::vector<norve::Assertion> all;
  all.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    all.push_back(norve::NewAssertion("Bench", "figure")
                      .WithText(tag + "-" + std::to_string(i))
                      .WithConfidence(0.75)
                      .WithSourceHash(std::string(64, '3'))
                      .Build());
  }
  return all;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "norve_python_anchor: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: norve_python_anchor MODE URL N TAG");
  const std::string mode = argv[1];
  const int n = std::atoi(argv[3]);
  if (mode == "decode") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    norve::SkepticResult r;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto ok = norve::FromJSON(text, r); !ok) return Fail(ok.error().text());
    }
    std::printf("%.9f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  auto signer = norve::GenerateSigner();
  if (!signer) return Fail(signer.error().text());
  norve::Client client = norve::NewClient(argv[2], *signer);
  std::vector<norve::Assertion> all = Batch(n, argv[4]);
  int failed = 0;
  auto start = Clock::now();
  if (mode == "assert") {
    for (norve::Assertion& a : all) failed += client.Assert(std::move(a)) ? 0 : 1;
  } else if (mode == "assert_async") {
    std::vector<std::future<norve::Result<std::string>>> pending;
    pending.reserve(all.size());
    for (norve::Assertion& a : all) pending.push_back(client.AssertAsync(std::move(a)));
    for (auto& f : pending) failed += f.get() ? 0 : 1;
  } else if (mode == "assert_all") {
    for (const auto& r : client.AssertAll(std::move(all))) failed += r ? 0 : 1;
  } else {
    return Fail("unknown mode " + mode);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed != 0) return Fail(std::to_string(failed) + " calls failed");
  std::printf("%.9f\n", seconds);
  return 0;
}
