#!/usr/bin/env bash
# Soak of the SDK against the local assertion server: 16 threads sharing one Client send 100,000
# distinct assertions; prints throughput, the server's stored count and the client's memory.
# Usage: bench/soak/run.sh [threads] [total]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh build/release >/dev/null
server=build/release/sdk/devserver/norve-devserver
# The work directory and the local server's start-up, as the command's benchmarks have them.
source bench/cli/common.sh
start_server
build/release/bench/soak/norve_sdk_soak "$url" "${1:-16}" "${2:-100000}"
echo "server resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
