#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time from its
# seed corpus, printing the executions of each run and any crash.
# Usage: scripts/fuzz.sh [seconds-per-target, default 60] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

CC=clang-14 CXX=clang++-14 BUILD_TYPE=RelWithDebInfo scripts/setup.sh build/fuzz \
  -DNORVE_BUILD_FUZZERS=ON -DNORVE_BUILD_TESTS=OFF -DNORVE_BUILD_BENCHMARKS=OFF \
  -DNORVE_BUILD_PROGRAMS=OFF "$@"

status=0
for target in $(find build/fuzz/fuzz -maxdepth 2 -type f -name "fuzz_*" -perm -u+x | sort); do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  name="${name#fuzz_}"
  seeds="fuzz/corpus/$name"
  work="build/fuzz/corpus/$name"
  mkdir -p "$work" "build/fuzz/crashes"
  log="build/fuzz/$name.log"
  if "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/fuzz/crashes/$name-" "$work" "$seeds" >"$log" 2>&1; then
    execs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
    echo "fuzz $name: ${execs:-?} executions in ${seconds}s, no crash"
  else
    echo "fuzz $name: FAILED (see $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5
    status=1
  fi
done
exit "$status"
