#!/usr/bin/env bash
# Runs every test: a release build with g++, then an ASan+UBSan build with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"

CC=gcc CXX=g++ scripts/setup.sh build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

CC=clang-14 CXX=clang++-14 BUILD_TYPE=RelWithDebInfo scripts/setup.sh build/sanitize \
  -DNORVE_ENABLE_SANITIZERS=ON -DNORVE_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Fuzz targets: each runs briefly from its seed corpus, so they keep building and the seeds pass.
bash scripts/fuzz.sh 3
