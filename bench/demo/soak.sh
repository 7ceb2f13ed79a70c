#!/usr/bin/env bash
# Soak run for demo: wrk for 60 s at 256 connections, each request taking the next of the four
# routes (GET /api/user, POST /api/verify and POST /api/hash with a valid HS256 token, GET
# /api/data relaying an nginx upstream on 127.0.0.1 allowed through DEMO_FETCH_ALLOW). Counts
# replies other than the expected 200 and prints demo's resident memory before and after a
# warm-up, every 10 s, and at the end. Run by hand.
#
# Usage: bench/demo/soak.sh [path-to-demo]
# Environment: DURATION (60s), WARMUP (10s), CONNECTIONS (256), THREADS (2), DEMO_PORT (18081),
#              UPSTREAM_PORT (18091)
set -euo pipefail
cd "$(dirname "$0")/../.."

duration="${DURATION:-60s}"
warmup="${WARMUP:-10s}"
connections="${CONNECTIONS:-256}"
threads="${THREADS:-2}"
demo_port="${DEMO_PORT:-18081}"
upstream_port="${UPSTREAM_PORT:-18091}"
key="soak-key-$$-$RANDOM"

source bench/demo/common.sh "$@"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_upstream "$upstream_port" application/json \
  "location = /record { return 200 '{\"upstream\":\"record\"}'; }"
JWT_SECRET="$key" DEMO_LISTEN="127.0.0.1:$demo_port" DEMO_FETCH_ALLOW=127.0.0.1 "$demo" \
  >/dev/null 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port"
wait_for "$upstream_port"
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$demo_pid/status"; }

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"soak"}' | b64url)"
token="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"

cat >"$work/mix.lua" <<LUA
-- One route after another on every connection; every reply is expected to be a 200.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  unexpected = 0
  statuses = ""
  local auth = { ["Authorization"] = "$token" }
  reqs = {
    wrk.format("GET", "/api/user"),
    wrk.format("POST", "/api/verify", auth),
    wrk.format("GET", "/api/data?url=http%3A%2F%2F127.0.0.1%3A$upstream_port%2Frecord"),
    wrk.format("POST", "/api/hash", auth),
  }
  n = 0
end
function request()
  n = n + 1
  return reqs[(n % 4) + 1]
end
function response(status, headers, body)
  if status ~= 200 then
    unexpected = unexpected + 1
    if #statuses < 200 then statuses = statuses .. " " .. status end
  end
end
function done(summary, latency, requests)
  local total, seen = 0, ""
  for _, t in ipairs(threads) do
    total = total + t:get("unexpected")
    seen = seen .. t:get("statuses")
  end
  io.write(string.format("unexpected replies: %d of %d%s\n", total, summary.requests,
    total > 0 and (" (statuses:" .. seen .. ")") or ""))
  io.write(string.format("socket errors: connect %d, read %d, write %d, timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout))
end
LUA

echo "soak: $connections connections, $threads wrk threads, warm-up $warmup, run $duration"
echo "resident memory at start: $(rss_kib) KiB"
wrk -t "$threads" -c "$connections" -d "$warmup" -s "$work/mix.lua" \
  "http://127.0.0.1:$demo_port" | grep -E "^Requests/sec|unexpected|socket errors" |
  sed 's/^/warm-up: /'
warm="$(rss_kib)"
echo "resident memory after warm-up: $warm KiB"

wrk -t "$threads" -c "$connections" -d "$duration" --latency -s "$work/mix.lua" \
  "http://127.0.0.1:$demo_port" >"$work/soak.out" &
wrk_pid=$!
pids+=("$wrk_pid")
seconds=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep 10
  seconds=$((seconds + 10))
  kill -0 "$wrk_pid" 2>/dev/null && echo "resident memory at ${seconds}s: $(rss_kib) KiB"
done
wait "$wrk_pid" || true
grep -E "^Requests/sec|^ +(50|99)%|unexpected|socket errors" "$work/soak.out"
end="$(rss_kib)"
echo "resident memory at the end: $end KiB ($(((end - warm))) KiB since warm-up)"
if [ -s "$work/demo.err" ]; then
  echo "demo logged:"
  head -n 5 "$work/demo.err"
fi
