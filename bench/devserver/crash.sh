#!/usr/bin/env bash
# Crash test of the local server's store (not part of CI): twenty rounds of asserting from many
# threads into a server on a file, killing it with SIGKILL at a random moment, and starting it
# again on the same file. Prints the rounds, the acknowledged count and the count found.
# Usage: bench/devserver/crash.sh [build-dir] [rounds] [client-threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
rounds="${2:-20}"
threads="${3:-16}"
scripts/setup.sh "$build" -DNORVE_BUILD_BENCHMARKS=ON >/dev/null
dir="$(mktemp -d "$build/crash.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$build/bench/devserver/devserver_crash" "$rounds" "$threads" "$dir"
