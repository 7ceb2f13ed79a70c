// SDK benchmarks: the signing path, body encoding, reply decoding and Assert round trips, each
// beside the raw library cost it is judged against. The ratios are printed after the table; run
// bench/sdk/run.sh for medians of interleaved repetitions on pinned cores.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <simdjson.h>
#include <sodium.h>

#include <cstdio>
#include <map>

#include "norve/norve.hpp"
#include "reply_server.hpp"
#include "round_trip.hpp"
#include "testing.hpp"

namespace {

// One signer serves the whole program, made on the first call. A function-local static is
// initialised once even if benchmark threads arrive together, and each caller gets a shared_ptr to
// the same key. The result of key generation is dereferenced without a check.
std::shared_ptr<const norve::Signer> signer() {
  static auto s = *norve::GenerateSigner();
  return s;
}

// The divisor of the signing path ratio: one libsodium signature over 32 bytes, with the key pair
// made before the loop so that only signing is timed.
void BM_RawSign32(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], msg[32] = {1}, sig[64];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RawSign32);

void BM_SigningPath(benchmark::State& state) {
  auto s = signer();
  // Built outside the loop, so building the sample stays out of the ratio against the bare
  // signature.
  const norve::Assertion a = bench::Sample();
  for (auto _ : state) {
    auto signedAssertion = norve::SignAssertion(*s, a);  // validate, digest, sign, attach
    benchmark::DoNotOptimize(signedAssertion);
  }
}
BENCHMARK(BM_SigningPath);

void BM_AssertionBodyEncoding(benchmark::State& state) {
  norve::Assertion a = bench::Sample();
  // Signed once before timing, so the loop encodes an assertion that already carries its signature
  // and pays nothing for making it.
  a = *norve::SignAssertion(*signer(), a);
  for (auto _ : state) {
    auto body = norve::ToJSON(a);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssertionBodyEncoding);

// The reply of a busy skeptic query: 50 claims, two supporting agents each.
const std::string& skepticReply() {
  // Encoded once and kept, so the decode, the DOM parse and the copy all start from identical
  // bytes and their times can be divided by one another.
  static const std::string text = [] {
    norve::SkepticResult r{"Semaglutide", "muscle_effect", "Contested", 0.93, {}, 50,
                           1766200000,    "default"};
    for (int i = 0; i < 50; ++i) {
      norve::ClaimSummary c;
      c.Value = {"Text", "value " + std::to_string(i)};
      // Equal shares that add up to one: 50 claims of 0.02 each.
      c.WeightShare = 0.02;
      c.AssertionCount = 3;
      c.RepresentativeHash = std::string(64, 'b');
      c.Source = {std::string(64, 'c'), std::string(16, 'd')};
      c.SupportingAgents = {{std::string(64, 'e'), 0.5}, {std::string(64, 'f'), 0.75}};
      r.Claims.push_back(c);
    }
    return *norve::ToJSON(r);
  }();
  return text;
}

void BM_DecodeSkepticResult50Claims(benchmark::State& state) {
  const std::string& text = skepticReply();
  for (auto _ : state) {
    // A fresh result for each pass, so the allocations for its claims and their release are part
    // of the decode time, as they are in the copy benchmark.
    norve::SkepticResult out;
    auto ok = norve::FromJSON(text, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSkepticResult50Claims)->Unit(benchmark::kMicrosecond);

// The anchor of the decode: simdjson's own DOM parse of the same bytes, its parser and padded
// copy made once, as a program that parses many replies keeps them.
void BM_SimdjsonDomParse50Claims(benchmark::State& state) {
  const simdjson::padded_string text(skepticReply());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The parser reuses its buffers from one pass to the next, which also means each parse
    // invalidates the document of the one before.
    auto doc = parser.parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomParse50Claims)->Unit(benchmark::kMicrosecond);

// The floor of any decode into these records: a copy of the decoded result makes the same
// allocations and writes the same bytes, with no text to read.
void BM_CopySkepticResult50Claims(benchmark::State& state) {
  norve::SkepticResult decoded;
  // An error set before the loop makes it run zero times, so an empty record is never timed as if
  // it were the decoded reply.
  if (!norve::FromJSON(skepticReply(), decoded)) state.SkipWithError("the reply does not decode");
  for (auto _ : state) {
    norve::SkepticResult copy = decoded;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySkepticResult50Claims)->Unit(benchmark::kMicrosecond);

ReplyServer& server() {
  static ReplyServer s(bench::kAssertReply);
  return s;
}

// The floor for one round trip: sign 32 bytes, POST the same body bytes with libcurl on one
// kept-alive connection.
void BM_RawSignAndPost(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], msg[32] = {2}, sig[64];
  crypto_sign_keypair(pk, sk);
  std::string body = *norve::ToJSON(*norve::SignAssertion(*signer(), bench::Sample()));
  std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/v1/assert";
  // The library may call this function several times while it settles on an iteration count. Each
  // call builds its own handle, and the connection is opened by the first Perform, inside the
  // timed loop, and reused by the rest.
  bench::RawPost post(url, body, signer()->PublicKey());
  for (auto _ : state) {
    // The signature is made for its cost alone: the body was signed and encoded above and is
    // posted unchanged.
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
    if (!post.Perform()) state.SkipWithError("raw POST failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is needed because a round trip is mostly waiting, which CPU time would miss.
// UseRealTime also appends "/real_time" to the reported name, and main looks the result up under
// that name.
BENCHMARK(BM_RawSignAndPost)->UseRealTime();

norve::Client& sharedClient() {
  // The initialiser calls server(), so the server is complete before the client is. Statics are
  // destroyed in reverse order, so at exit the client goes first, while its peer still exists.
  static norve::Client c =
      norve::NewClient("http://127.0.0.1:" + std::to_string(server().port()), signer());
  return c;
}

void BM_Assert(benchmark::State& state) {
  norve::Client& client = sharedClient();
  // Each thread asserts its own text, "significant_loss 0" to "significant_loss 7" with eight
  // threads.
  norve::Assertion a = bench::Sample(static_cast<int>(state.thread_index()));
  for (auto _ : state) {
    auto hash = client.Assert(a);
    if (!hash) state.SkipWithError(hash.error().text().c_str());
  }
  // The library adds up the counts of the threads, so the reported rate is that of all of them
  // together.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Assert)->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);

// Keeps each run's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Repetitions of a benchmark share one name, so the last one overwrites the others here, while
  // the library's aggregates arrive under names of their own, such as "_median". The base class
  // must still be called, or the table is not printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Benchmarks report in different units, so times are stored in seconds: 250 microseconds
      // divided by 1e6 is 0.00025.
      double perIteration = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      times[r.benchmark_name()] = perIteration;
      // Both kinds of rate share one map. No benchmark here sets items and bytes together, so
      // neither overwrites the other.
      if (r.counters.count("items_per_second"))
        rates[r.benchmark_name()] = r.counters.at("items_per_second");
      if (r.counters.count("bytes_per_second"))
        rates[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Both libraries are set up before any benchmark thread starts; sodium_init returns a negative
  // number only on failure.
  if (sodium_init() < 0) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // With --benchmark_repetitions the medians are used: round trips on a shared machine are noisy.
  auto time = [&](const std::string& name) {
    auto it = reporter.times.find(name + "_median");
    if (it == reporter.times.end()) it = reporter.times.find(name);
    // Zero stands for a benchmark that did not run, for instance one left out by
    // --benchmark_filter, so callers test for it before dividing.
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  std::printf("\n");
  if (time("BM_RawSign32") > 0 && time("BM_SigningPath") > 0) {
    std::printf("signing path / raw sign:          %.3f  (goal <= 1.10)\n",
                time("BM_SigningPath") / time("BM_RawSign32"));
  }
  if (time("BM_AssertionBodyEncoding") > 0) {
    std::printf("assertion bodies per second:      %.0f  (goal >= 1000000)\n",
                1.0 / time("BM_AssertionBodyEncoding"));
  }
  auto rate = [&](const std::string& name) {
    auto it = reporter.rates.find(name + "_median");
    if (it == reporter.rates.end()) it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  if (time("BM_DecodeSkepticResult50Claims") > 0) {
    std::printf(
        "SkepticResult (50 claims, %zu bytes) decode: %.1f us, %.0f MB/s  (goal >= 400 MB/s)\n",
        skepticReply().size(), time("BM_DecodeSkepticResult50Claims") * 1e6,
        rate("BM_DecodeSkepticResult50Claims") / 1e6);
  }
  if (time("BM_DecodeSkepticResult50Claims") > 0 && time("BM_SimdjsonDomParse50Claims") > 0) {
    std::printf("SkepticResult decode / simdjson DOM parse: %.2f  (goal <= 1.5; kernel %s)\n",
                time("BM_DecodeSkepticResult50Claims") / time("BM_SimdjsonDomParse50Claims"),
                simdjson::get_active_implementation()->name().c_str());
  }
  if (time("BM_DecodeSkepticResult50Claims") > 0 && time("BM_SimdjsonDomParse50Claims") > 0 &&
      time("BM_CopySkepticResult50Claims") > 0) {
    // With a parse of 60 us and a copy of 20 us the floor is 80 us, and a decode of 92 us gives
    // 1.15.
    const double floor = time("BM_SimdjsonDomParse50Claims") + time("BM_CopySkepticResult50Claims");
    std::printf("SkepticResult decode / (DOM parse + copy): %.2f  (goal <= 1.2)\n",
                time("BM_DecodeSkepticResult50Claims") / floor);
  }
  if (time("BM_CopySkepticResult50Claims") > 0 && time("BM_SimdjsonDomParse50Claims") > 0) {
    std::printf("SkepticResult copy / simdjson DOM parse:   %.2f  (the records' own cost)\n",
                time("BM_CopySkepticResult50Claims") / time("BM_SimdjsonDomParse50Claims"));
  }
  // These names must match the registrations, suffixes included. Throughput is the inverse of
  // time, so the ratio is raw over SDK: 95 us against 100 us gives 0.95.
  double raw = time("BM_RawSignAndPost/real_time");
  double one = time("BM_Assert/real_time/threads:1");
  if (raw > 0 && one > 0) {
    std::printf("Assert throughput / raw sign + libcurl POST loop: %.3f  (goal >= 0.95)\n",
                raw / one);
  }
  for (int threads : {1, 2, 4, 8}) {
    std::string name = "BM_Assert/real_time/threads:" + std::to_string(threads);
    // The median is preferred when repetitions produced one, and a thread count that did not run
    // is passed over.
    if (reporter.rates.count(name + "_median")) name += "_median";
    if (reporter.rates.count(name)) {
      std::printf("Assert, %d thread(s):              %.0f per second\n", threads,
                  reporter.rates[name]);
    }
  }
  std::printf(
      "connections opened by the shared Client: %zu (reuse keeps it at the largest thread "
      "count, 8)\n",
      norve::detail::ConnectionsOpenedForTesting(sharedClient()));
  std::printf(
      "connections accepted by the server:     %zu (plus one for each run of the raw loop)\n",
      server().connectionsAccepted());
  benchmark::Shutdown();
  return 0;
}
