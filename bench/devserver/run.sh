#!/usr/bin/env bash
# Builds and runs the local server's benchmark in a release build, printing its figures. The
# benchmark and the servers it starts are pinned to the same cores (CORES, default 0-5), so that
# the in-memory and on-file runs compete for the same machine.
# Usage: bench/devserver/run.sh [build-dir] [assertions] [client-threads] [server-threads] [runs]
#        [large-store]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
shift || true
scripts/setup.sh "$build" -DNORVE_BUILD_BENCHMARKS=ON >/dev/null
taskset -c "${CORES:-0-5}" "$build/bench/devserver/devserver_bench" "$@"
