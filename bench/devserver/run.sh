#!/usr/bin/env bash
# Builds and runs the local server's benchmark in a release build, printing its figures.
# Usage: bench/devserver/run.sh [build-dir] [assertions] [client-threads] [server-threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
shift || true
scripts/setup.sh "$build" -DNORVE_BUILD_BENCHMARKS=ON >/dev/null
"$build/bench/devserver/devserver_bench" "$@"
