#!/usr/bin/env bash
# Soak of the SDK against the local assertion server: 16 threads sharing one Client send 100,000
# distinct assertions; prints throughput, the server's stored count and the client's memory.
# Usage: bench/soak/run.sh [threads] [total]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh build/release >/dev/null
server=build/release/sdk/devserver/norve-devserver
log="$(mktemp)"
"$server" --listen 127.0.0.1:0 --quiet 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  sleep 0.05
done
port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)"
build/release/bench/soak/norve_sdk_soak "http://127.0.0.1:$port" "${1:-16}" "${2:-100000}"
echo "server resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
