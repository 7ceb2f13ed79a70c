#!/usr/bin/env bash
# Load run for demo: wrk against /api/user and /api/verify (a valid HS256 token), beside nginx
# answering the same record from memory as the ceiling for serving on this machine. Prints
# requests/s and latency percentiles per case, the ratios against the goals, and demo's resident
# memory with 1,000 idle keep-alive connections open. Run by hand.
#
# Usage: bench/demo/run.sh [path-to-demo]
# Environment: DURATION (10s), CONNECTIONS (64), THREADS (2), DEMO_PORT (18080),
#              NGINX_PORT (18090), IDLE (1000)
set -euo pipefail
cd "$(dirname "$0")/../.."

duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
demo_port="${DEMO_PORT:-18080}"
nginx_port="${NGINX_PORT:-18090}"
idle="${IDLE:-1000}"
key="bench-key-$$-$RANDOM"

source bench/demo/common.sh "$@"

# Both ends of the idle connections count against this shell's limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < idle + 256)); then
  echo "bench: open-file limit $(ulimit -n) is too low for $idle idle connections" >&2
  exit 1
fi

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as another user when started by root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for() {
  for _ in $(seq 200); do
    port_open "$1" && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}
for port in "$demo_port" "$nginx_port"; do
  if port_open "$port"; then
    echo "bench: port $port is taken; set DEMO_PORT / NGINX_PORT" >&2
    exit 1
  fi
done

sed -e "s|@PREFIX@|$work|g" -e "s|@PORT@|$nginx_port|g" bench/demo/nginx.conf.in >"$work/nginx.conf"
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)
JWT_SECRET="$key" DEMO_LISTEN="127.0.0.1:$demo_port" "$demo" >/dev/null 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port"
wait_for "$nginx_port"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$demo_pid/status"; }

# An HS256 token for demo's key.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"bench"}' | b64url)"
token="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"
printf 'wrk.method = "POST"\nwrk.headers["Authorization"] = "%s"\n' "$token" >"$work/verify.lua"
if [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: $token" \
  "http://127.0.0.1:$demo_port/api/verify")" != 200 ]; then
  echo "bench: demo refused the bench token" >&2
  exit 1
fi

echo "wrk: $threads threads, $connections connections, $duration per case, $(nproc) cores"
printf '%-26s %11s %9s %9s %9s %9s %9s %8s\n' case req/s p50 p75 p90 p99 max errors
declare -A rps
run_case() {  # name, wrk arguments...
  local name="$1"
  shift
  local out
  out="$(wrk -t "$threads" -c "$connections" -d "$duration" --latency "$@")"
  local r p50 p75 p90 p99 max errors
  r="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p75="$(awk '$1 == "75%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  max="$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")"
  errors="$(awk '/Socket errors/ {gsub(/,/, ""); s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF}
    END {print s + 0}' <<<"$out")"
  rps[$name]="$r"
  printf '%-26s %11s %9s %9s %9s %9s %9s %8s\n' "$name" "$r" "$p50" "$p75" "$p90" "$p99" "$max" \
    "$errors"
}
run_case "nginx /api/user" "http://127.0.0.1:$nginx_port/api/user"
run_case "demo GET /api/user" "http://127.0.0.1:$demo_port/api/user"
run_case "demo POST /api/verify" -s "$work/verify.lua" "http://127.0.0.1:$demo_port/api/verify"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
meets() { awk -v r="$1" -v g="$2" 'BEGIN {print (r >= g ? "met" : "NOT met")}'; }
user_ratio="$(ratio "${rps[demo GET /api/user]}" "${rps[nginx /api/user]}")"
verify_ratio="$(ratio "${rps[demo POST /api/verify]}" "${rps[demo GET /api/user]}")"
echo "/api/user / nginx:     $user_ratio (goal >= 0.70: $(meets "$user_ratio" 0.70))"
echo "/api/verify / api/user: $verify_ratio (goal >= 0.80: $(meets "$verify_ratio" 0.80))"

# Idle keep-alive connections: each sends one request, reads the reply's status line and then
# stays open. Measured at once, well inside the 10 s header limit that would cut them.
before="$(rss_kib)"
fds=()
start=$SECONDS
for _ in $(seq "$idle"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$demo_port"
  printf 'GET /api/user HTTP/1.1\r\nHost: bench\r\n\r\n' >&"$fd"
  fds+=("$fd")
done
answered=0
for fd in "${fds[@]}"; do
  read -r -t 5 -u "$fd" status && [[ "$status" == "HTTP/1.1 200"* ]] && answered=$((answered + 1))
done
during="$(rss_kib)"
elapsed=$((SECONDS - start))
for fd in "${fds[@]}"; do exec {fd}>&-; done
echo "resident memory: ${before} KiB before, ${during} KiB with $idle idle keep-alive connections" \
  "($answered answered, opened in ${elapsed}s): $(((during - before) * 1024 / idle)) bytes each"
