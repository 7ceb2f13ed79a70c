#!/usr/bin/env bash
# Load run for demo beside nginx on the same cores. nginx (2 workers) answers the same record
# from memory and is the anchor; demo and nginx are both pinned to CORES, wrk to WRK_CORES. For
# each connection count, rounds interleave nginx /api/user, demo /api/user and demo /api/verify
# (a valid HS256 token). Each round gives its own ratios, from cases run one after the other; the
# medians of those ratios are printed against their goals:
#   demo /api/user req/s   >= 0.9 of nginx's         (at the largest connection count)
#   demo /api/verify req/s >= 0.9 of demo /api/user  (at 64 and 1,000 connections)
#   demo /api/user p99     <= 1.5 of nginx's p99     (at 1,000 connections and more)
# Memory (proportional set size, so nginx's shared pages count once): demo's and nginx's during
# the runs at each count; first, demo's with IDLE idle keep-alive connections, at most 2 KiB
# each; and demo's once the clients have gone, against where it started (goal: back within 25%).
# Run by hand.
#
# Usage: bench/demo/run.sh [path-to-demo]
# Environment: CORES (0,1), WRK_CORES (2,3,4,5), CONNECTIONS ("64 1000 10000"), ROUNDS (3),
#              DURATION (10s), WRK_THREADS (4), NGINX_WORKERS (2), DEMO_PORT (18080),
#              NGINX_PORT (18090), IDLE (5000)
set -euo pipefail
cd "$(dirname "$0")/../.."

cores="${CORES:-0,1}"
wrk_cores="${WRK_CORES:-2,3,4,5}"
connection_counts="${CONNECTIONS:-64 1000 10000}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
wrk_threads="${WRK_THREADS:-4}"
nginx_workers="${NGINX_WORKERS:-2}"
demo_port="${DEMO_PORT:-18080}"
nginx_port="${NGINX_PORT:-18090}"
idle="${IDLE:-5000}"
key="bench-key-$$-$RANDOM"

source bench/demo/common.sh "$@"
install_packages python3

# wrk's connections and the idle ones count against this shell's limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
largest=0
for c in $connection_counts; do ((c > largest)) && largest=$c; done
if (($(ulimit -n) < largest + idle + 1024)); then
  echo "bench: open-file limit $(ulimit -n) is too low for $largest connections" >&2
  exit 1
fi

for port in "$demo_port" "$nginx_port"; do
  if port_open "$port"; then
    echo "bench: port $port is taken; set DEMO_PORT / NGINX_PORT" >&2
    exit 1
  fi
done

sed -e "s|@PREFIX@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$nginx_workers|g" \
  -e "s|@CONNECTIONS@|$((largest + 1024))|g" -e "s|@NOFILE@|$(ulimit -n)|g" bench/demo/nginx.conf.in >"$work/nginx.conf"
taskset -c "$cores" "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
# demo sizes its I/O threads to the CPUs it may use: as many as CORES names.
JWT_SECRET="$key" DEMO_LISTEN="127.0.0.1:$demo_port" taskset -c "$cores" "$demo" \
  >/dev/null 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port"
wait_for "$nginx_port"

# Proportional set size in KiB of a process and its children (nginx: master and workers).
pss_kib() {
  local total=0 p
  for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# An HS256 token for demo's key.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"bench"}' | b64url)"
token="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"
# Every case's script reports the 99.9th percentile, which wrk's --latency table leaves out.
p999='done = function(summary, latency, requests)
  io.write(string.format("p99.9 %d\n", latency:percentile(99.9))) end'
printf '%s\n' "$p999" >"$work/get.lua"
printf 'wrk.method = "POST"\nwrk.headers["Authorization"] = "%s"\n%s\n' "$token" "$p999" \
  >"$work/verify.lua"
if [ "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: $token" \
  "http://127.0.0.1:$demo_port/api/verify")" != 200 ]; then
  echo "bench: demo refused the bench token" >&2
  exit 1
fi

echo "nginx ($nginx_workers workers) and demo ($(awk '/^Threads/ {print $2}' \
  "/proc/$demo_pid/status") threads) on cores $cores; wrk ($wrk_threads threads) on cores" \
  "$wrk_cores; $rounds rounds of $duration per case; $(nproc) cores, load $(cut -d' ' -f1-3 \
  /proc/loadavg)"

# Idle keep-alive connections: each sends one request, reads the reply and then stays open.
# Measured at once, well inside the 10 s header limit that would cut them.
start_kib="$(pss_kib "$demo_pid")"
coproc IDLE_CLIENT { exec taskset -c "$wrk_cores" python3 bench/demo/idle_client.py "$demo_port" "$idle"; }
read -r _ answered <&"${IDLE_CLIENT[0]}"
sleep 0.5
idle_kib="$(pss_kib "$demo_pid")"
echo >&"${IDLE_CLIENT[1]}"
wait "$IDLE_CLIENT_PID" 2>/dev/null || true
sleep 1.5  # the loops' sweep hands memory back once the clients have gone
left_kib="$(pss_kib "$demo_pid")"
per_idle=$(((idle_kib - start_kib) * 1024 / idle))

# wrk's latency text ("850.00us", "1.23ms", "1.02s") in microseconds.
to_us() { awk -v t="$1" 'BEGIN {
  v = t + 0; if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /s$/) f = 1e6;
  else f = 1; printf "%.0f", v * f }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {
  if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
seconds() { awk -v d="$1" 'BEGIN { v = d + 0; if (d ~ /m$/) v *= 60; printf "%.1f", v / 2 }'; }

declare -A rps p99 p999s errors memory
run_case() {  # key, connections, pid to sample, wrk arguments...
  local name="$1" c="$2" pid="$3"
  shift 3
  taskset -c "$wrk_cores" wrk -t "$wrk_threads" -c "$c" -d "$duration" --latency "$@" \
    >"$work/wrk.out" &
  local wrk_pid=$!
  sleep "$(seconds "$duration")"
  memory[$name]+=" $(pss_kib "$pid")"
  wait "$wrk_pid"
  local out
  out="$(cat "$work/wrk.out")"
  rps[$name]+=" $(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p99[$name]+=" $(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  p999s[$name]+=" $(awk '$1 == "p99.9" {print $2}' <<<"$out")"
  errors[$name]=$((${errors[$name]:-0} + $(awk '/Socket errors/ {gsub(/,/, "");
    s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF} END {print s + 0}' <<<"$out")))
}
for c in $connection_counts; do
  for round in $(seq "$rounds"); do
    run_case "nginx/$c" "$c" "$nginx_pid" -s "$work/get.lua" "http://127.0.0.1:$nginx_port/api/user"
    run_case "user/$c" "$c" "$demo_pid" -s "$work/get.lua" "http://127.0.0.1:$demo_port/api/user"
    run_case "verify/$c" "$c" "$demo_pid" -s "$work/verify.lua" \
      "http://127.0.0.1:$demo_port/api/verify"
  done
done
sleep 1.5
after_kib="$(pss_kib "$demo_pid")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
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
printf '\n%-24s %6s %12s %10s %11s %9s %8s   %s\n' case conns "req/s" "p99 (us)" "p99.9 (us)" \
  "PSS (MB)" errors "req/s of each round (medians on the left)"
for c in $connection_counts; do
  for name in nginx user verify; do
    k="$name/$c"
    label="$( case $name in nginx) echo "nginx /api/user" ;; user) echo "demo GET /api/user" ;;
      verify) echo "demo POST /api/verify" ;; esac)"
    printf '%-24s %6s %12s %10s %11s %9s %8s  %s\n' "$label" "$c" "$(median <<<"${rps[$k]}")" \
      "$(median <<<"${p99[$k]}")" "$(median <<<"${p999s[$k]}")" \
      "$(awk -v k="$(median <<<"${memory[$k]}")" 'BEGIN {printf "%.1f", k / 1024}')" \
      "${errors[$k]}" "${rps[$k]}"
  done
done
echo "ratios: medians of the rounds' own ratios"
for c in $connection_counts; do
  r1="$(round_ratio "${rps[user/$c]}" "${rps[nginx/$c]}")"
  r2="$(round_ratio "${rps[verify/$c]}" "${rps[user/$c]}")"
  r3="$(round_ratio "${p99[user/$c]}" "${p99[nginx/$c]}")"
  r4="$(round_ratio "${p999s[user/$c]}" "${p999s[nginx/$c]}")"
  r5="$(round_ratio "${memory[user/$c]}" "${memory[nginx/$c]}")"
  line="$c connections: /api/user req/s / nginx $r1"
  ((c == largest)) && line+=" (goal >= 0.90: $(verdict "$r1" 0.90 ">="))"
  line+="; /api/verify / /api/user $r2"
  ((c <= 1000)) && line+=" (goal >= 0.90: $(verdict "$r2" 0.90 ">="))"
  line+="; p99 / nginx p99 $r3"
  ((c >= 1000)) && line+=" (goal <= 1.50: $(verdict "$r3" 1.50 "<="))"
  line+="; p99.9 / nginx p99.9 $r4; memory / nginx memory $r5"
  echo "$line"
done
echo "memory: demo ${start_kib} KiB at start; ${idle_kib} KiB with $idle idle keep-alive" \
  "connections ($answered answered): $per_idle bytes each (goal <= 2048: $(verdict "$per_idle" 2048 "<="));" \
  "${left_kib} KiB once they left, ${after_kib} KiB after the load runs (goal <= $((start_kib * 5 / 4)) KiB:" \
  "$(verdict "$(((left_kib > after_kib ? left_kib : after_kib)))" $((start_kib * 5 / 4)) "<="))"
