#!/usr/bin/env bash
# Builds and runs the SDK benchmark in a release build: medians of interleaved repetitions, with
# the client and the in-process reply server pinned to the same two cores, so that each figure
# and its anchor share one machine state.
# Usage: bench/sdk/run.sh [build-dir] [cores] [extra benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
cores="${2:-2,3}"
shift $(($# < 2 ? $# : 2))
scripts/setup.sh "$build" -DNORVE_BUILD_BENCHMARKS=ON >/dev/null
exec taskset -c "$cores" "$build/bench/norve_bench" --benchmark_repetitions=10 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
