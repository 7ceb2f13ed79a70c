#!/usr/bin/env bash
# ThreadSanitizer build (clang) of the SDK, the local server and the norve command, running their
# tests, which include the concurrency tests (many threads sharing one Client, calls in flight with
# random stops and dropped clients, concurrent asserts and queries, the command's parallel batch).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
CC=clang-14 CXX=clang++-14 BUILD_TYPE=RelWithDebInfo scripts/setup.sh build/tsan \
  -DNORVE_ENABLE_TSAN=ON -DNORVE_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R "${1:-client_test|async_test|transport_test|stress_test|devserver|skeptic|norve_cli}"
