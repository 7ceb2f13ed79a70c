// The command's strict reading of an input line beside the SDK's own reading of the same text
// (its anchor), and the JSON text splitting of verify and canonical beside plain line splitting.
// Run: build/release/bench/cli/norve_cli_reading_bench --benchmark_repetitions=5
//        --benchmark_enable_random_interleaving=true   (pinned with taskset for stable figures)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <norve/json.hpp>

#include "assertion_reader.hpp"
#include "line_reader.hpp"
#include "text_reader.hpp"

namespace {

const std::string kLine =
    R"({"subject":"bench-subject-17","predicate":"bench_predicate","object":{"type":"Text",)"
    R"("value":"value-17"},"confidence":0.67,"source_class":"Clinical","source_hash":")" +
    std::string(64, 'a') + "\"}";

void SdkRead(benchmark::State& state) {
  for (auto _ : state) {
    norve::Assertion a;
    benchmark::DoNotOptimize(norve::FromJSON(kLine, a));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(SdkRead);

void StrictRead(benchmark::State& state) {
  for (auto _ : state) {
    norve::Assertion a;
    benchmark::DoNotOptimize(norve::cli::ReadAssertion(kLine, a, norve::cli::Reading::ToSign));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(StrictRead);

// 10,000 lines from memory, split as lines and as JSON texts.
template <class Reader>
void Split(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 10000; ++i) input += kLine + "\n";
  for (auto _ : state) {
    std::FILE* f = fmemopen(input.data(), input.size(), "r");
    Reader reader(f, 16u << 20);
    long n = 0;
    for (norve::cli::Line l; reader.Next(l);) ++n;
    std::fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(Split<norve::cli::LineReader>)->Name("SplitLines");
BENCHMARK(Split<norve::cli::TextReader>)->Name("SplitJsonTexts");

}  // namespace

BENCHMARK_MAIN();
