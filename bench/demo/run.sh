#!/usr/bin/env bash
# Load run for demo beside nginx on the same cores. nginx (2 workers) answers the same record
# from memory and is the anchor; demo and nginx are both pinned to CORES, wrk to WRK_CORES. For
# each connection count, rounds interleave nginx /api/user, demo /api/user and demo /api/verify
# (a valid HS256 token). Each round gives its own ratios, from cases run one after the other; the
# medians of those ratios are printed against their goals:
#   demo /api/user    >= 0.9 of nginx        (at each connection count)
#   demo /api/verify  >= 0.9 of demo /api/user
#   demo p99          <= 1.5 of nginx's p99
# First, demo's resident memory with IDLE idle keep-alive connections. Run by hand.
#
# Usage: bench/demo/run.sh [path-to-demo]
# Environment: CORES (0,1), WRK_CORES (2,3,4,5), CONNECTIONS ("64 1000"), ROUNDS (3),
#              DURATION (10s), WRK_THREADS (4), NGINX_WORKERS (2), DEMO_PORT (18080),
#              NGINX_PORT (18090), IDLE (1000)
set -euo pipefail
cd "$(dirname "$0")/../.."

cores="${CORES:-0,1}"
wrk_cores="${WRK_CORES:-2,3,4,5}"
connection_counts="${CONNECTIONS:-64 1000}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-4}"
nginx_workers="${NGINX_WORKERS:-2}"
demo_port="${DEMO_PORT:-18080}"
nginx_port="${NGINX_PORT:-18090}"
idle="${IDLE:-1000}"
key="bench-key-$$-$RANDOM"

source bench/demo/common.sh "$@"

# wrk's connections and the idle ones count against this shell's limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < idle + 2048)); then
  echo "bench: open-file limit $(ulimit -n) is too low" >&2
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

sed -e "s|@PREFIX@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$nginx_workers|g" \
  bench/demo/nginx.conf.in >"$work/nginx.conf"
taskset -c "$cores" "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)
# demo sizes its I/O threads to the CPUs it may use: as many as CORES names.
JWT_SECRET="$key" DEMO_LISTEN="127.0.0.1:$demo_port" taskset -c "$cores" "$demo" \
  >/dev/null 2>"$work/demo.err" &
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
if [ "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: $token" \
  "http://127.0.0.1:$demo_port/api/verify")" != 200 ]; then
  echo "bench: demo refused the bench token" >&2
  exit 1
fi

echo "nginx ($nginx_workers workers) and demo ($(awk '/^Threads/ {print $2}' \
  "/proc/$demo_pid/status") threads) on cores $cores; wrk ($wrk_threads threads) on cores" \
  "$wrk_cores; $rounds rounds of $duration per case; $(nproc) cores, load $(cut -d' ' -f1-3 \
  /proc/loadavg)"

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

# wrk's latency text ("850.00us", "1.23ms", "1.02s") in microseconds.
to_us() { awk -v t="$1" 'BEGIN {
  v = t + 0; if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /s$/) f = 1e6;
  else f = 1; printf "%.0f", v * f }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {
  if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A rps p99 errors
run_case() {  # key, connections, wrk arguments...
  local name="$1" c="$2"
  shift 2
  local out
  out="$(taskset -c "$wrk_cores" wrk -t "$wrk_threads" -c "$c" -d "$duration" --latency "$@")"
  rps[$name]+=" $(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p99[$name]+=" $(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  errors[$name]=$((${errors[$name]:-0} + $(awk '/Socket errors/ {gsub(/,/, "");
    s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF} END {print s + 0}' <<<"$out")))
}
for c in $connection_counts; do
  for round in $(seq "$rounds"); do
    run_case "nginx/$c" "$c" "http://127.0.0.1:$nginx_port/api/user"
    run_case "user/$c" "$c" "http://127.0.0.1:$demo_port/api/user"
    run_case "verify/$c" "$c" -s "$work/verify.lua" "http://127.0.0.1:$demo_port/api/verify"
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# The median over the rounds of list $1 / list $2 (same round, same position).
round_ratio() {
  local -a a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  local i out=""
  for i in "${!a[@]}"; do out+=" $(ratio "${a[$i]}" "${b[$i]}")"; done
  median <<<"$out"
}
verdict() { awk -v r="$1" -v g="$2" -v op="$3" 'BEGIN {
  ok = op == ">=" ? r >= g : r <= g; print ok ? "met" : "NOT met" }'; }
printf '\n%-24s %6s %12s %10s %8s   %s\n' case conns "req/s" "p99 (us)" errors \
  "req/s of each round (medians on the left)"
for c in $connection_counts; do
  for name in nginx user verify; do
    k="$name/$c"
    label="$( case $name in nginx) echo "nginx /api/user" ;; user) echo "demo GET /api/user" ;;
      verify) echo "demo POST /api/verify" ;; esac)"
    printf '%-24s %6s %12s %10s %8s  %s\n' "$label" "$c" "$(median <<<"${rps[$k]}")" \
      "$(median <<<"${p99[$k]}")" "${errors[$k]}" "${rps[$k]}"
  done
done
echo "ratios: medians of the rounds' own ratios"
for c in $connection_counts; do
  r1="$(round_ratio "${rps[user/$c]}" "${rps[nginx/$c]}")"
  r2="$(round_ratio "${rps[verify/$c]}" "${rps[user/$c]}")"
  r3="$(round_ratio "${p99[user/$c]}" "${p99[nginx/$c]}")"
  echo "$c connections: /api/user / nginx $r1 (goal >= 0.90: $(verdict "$r1" 0.90 ">="));" \
    "/api/verify / /api/user $r2 (goal >= 0.90: $(verdict "$r2" 0.90 ">="));" \
    "p99 / nginx p99 $r3 (goal <= 1.50: $(verdict "$r3" 1.50 "<="))"
done

