#!/usr/bin/env bash
# Slow-reader attack on demo's relay: ATTACKERS connections each ask /api/data for a 10 MiB
# upstream body (an nginx upstream on 127.0.0.1, allowed through DEMO_FETCH_ALLOW) and then never
# read. Prints demo's resident memory through the attack against its goal (the relay's memory
# budget plus 64 MiB), whether /api/user kept answering meanwhile, how the attackers were
# answered, and the memory once they have gone. Run by hand.
#
# Usage: bench/demo/slowread.sh [path-to-demo]
# Environment: ATTACKERS (320), BODY_BYTES (10485760), DURATION (10, seconds),
#              BUDGET (268435456, passed as DEMO_FETCH_MEMORY), CORES (0,1), DEMO_PORT (18082),
#              UPSTREAM_PORT (18092)
set -euo pipefail
cd "$(dirname "$0")/../.."

attackers="${ATTACKERS:-320}"
body_bytes="${BODY_BYTES:-10485760}"
duration="${DURATION:-10}"
budget="${BUDGET:-268435456}"
cores="${CORES:-0,1}"
demo_port="${DEMO_PORT:-18082}"
upstream_port="${UPSTREAM_PORT:-18092}"

source bench/demo/common.sh "$@"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

head -c "$body_bytes" /dev/urandom >"$work/big"
chmod 644 "$work/big"
start_upstream "$upstream_port" application/octet-stream "location = /big { alias $work/big; }"
JWT_SECRET="slowread-key-$$" DEMO_LISTEN="127.0.0.1:$demo_port" DEMO_FETCH_ALLOW=127.0.0.1 \
  DEMO_FETCH_MEMORY="$budget" taskset -c "$cores" "$demo" >/dev/null 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port"
wait_for "$upstream_port"
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$demo_pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }

start_kib="$(rss_kib)"
limit_kib=$((budget / 1024 + 64 * 1024))
echo "slowread: $attackers connections asking for $body_bytes-byte bodies and never reading;" \
  "budget $((budget >> 20)) MiB; demo on cores $cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

request="GET /api/data?url=http%3A%2F%2F127.0.0.1%3A$upstream_port%2Fbig HTTP/1.1"$'\r\n'"Host: attack"$'\r\n\r\n'
for _ in $(seq "$attackers"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$demo_port"
  printf '%s' "$request" >&"$fd"
  fds+=("$fd")
done

# Meanwhile: resident memory five times a second, and /api/user one request after another.
peak_kib="$start_kib"
user_ok=0 user_all=0 user_slowest=0
end=$((SECONDS + duration))
while ((SECONDS < end)); do
  now_kib="$(rss_kib)"
  ((now_kib > peak_kib)) && peak_kib="$now_kib"
  read -r code took < <(curl --noproxy '*' -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' \
    "http://127.0.0.1:$demo_port/api/user" || echo "000 5")
  user_all=$((user_all + 1))
  [ "$code" = 200 ] && user_ok=$((user_ok + 1))
  user_slowest="$(awk -v a="$user_slowest" -v b="$took" 'BEGIN {print (b > a ? b : a)}')"
  sleep 0.2
done

# How the attackers were answered: the status line of each (reading it takes a little).
ok=0 busy=0 other=0
for fd in "${fds[@]}"; do
  if read -r -t 0.2 -u "$fd" status; then
    case "$status" in
      "HTTP/1.1 200"*) ok=$((ok + 1)) ;;
      "HTTP/1.1 503"*) busy=$((busy + 1)) ;;
      *) other=$((other + 1)) ;;
    esac
  else
    other=$((other + 1))
  fi
done
for fd in "${fds[@]}"; do exec {fd}>&-; done
fds=()
sleep 3
after_kib="$(rss_kib)"

verdict="$( ((peak_kib <= limit_kib)) && echo met || echo "NOT met")"
echo "resident memory: $(mib "$start_kib") MiB at start, peak $(mib "$peak_kib") MiB during the" \
  "attack (goal <= budget + 64 MiB = $(mib "$limit_kib") MiB: $verdict)," \
  "$(mib "$after_kib") MiB 3 s after the attackers left"
echo "attackers: $ok answered 200, $busy answered 503 at once, $other with no status line yet"
echo "/api/user during the attack: $user_ok of $user_all answered 200, slowest ${user_slowest}s"
if [ -s "$work/demo.err" ]; then
  echo "demo logged:"
  head -n 5 "$work/demo.err"
fi
