#!/usr/bin/env bash
# Instructions per request, counted by callgrind: demo runs under valgrind with one I/O thread;
# after a warm-up, counting is switched on for N kept-alive /api/user requests, then for N
# /api/verify requests (a valid HS256 token), each dumped on its own. Repeatable on a busy
# machine, unlike timings. Prints instructions per request and the top functions of each case.
#
# Usage: bench/demo/cost.sh [path-to-demo]
# Environment: N (2000), WARMUP (200), DEMO_PORT (18085), TOP (25)
set -euo pipefail
cd "$(dirname "$0")/../.."

count="${N:-2000}"
warmup="${WARMUP:-200}"
demo_port="${DEMO_PORT:-18085}"
top="${TOP:-25}"
key="bench-key-$$-$RANDOM"

source bench/demo/common.sh "$@"
install_packages valgrind

JWT_SECRET="$key" DEMO_LISTEN="127.0.0.1:$demo_port" DEMO_THREADS=1 \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.%p" \
  "$demo" >/dev/null 2>"$work/valgrind.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port" 60  # valgrind starts slowly

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"bench"}' | b64url)"
token="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"

client=bench/demo/cost_client.py
python3 "$client" "$demo_port" "$warmup" GET /api/user
python3 "$client" "$demo_port" "$warmup" POST /api/verify "$token"

# Each dump also zeroes the counts, so a case's dump holds that case alone.
callgrind_control -i on "$demo_pid" >/dev/null
callgrind_control -d start "$demo_pid" >/dev/null
measure() {  # name, client arguments...
  local name="$1"
  shift
  python3 "$client" "$demo_port" "$count" "$@"
  callgrind_control -d "$name" "$demo_pid" >/dev/null
}
measure user GET /api/user
measure verify POST /api/verify "$token"

declare -A per
for name in user verify; do
  file="$(grep -l "^desc: Trigger: .*$name" "$work"/cg.* | head -1)"
  total="$(callgrind_annotate "$file" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(/,/, ""); print $1}')"
  per[$name]=$((total / count))
  echo "== $name: $total instructions in $count requests: ${per[$name]} per request"
  callgrind_annotate --inclusive=no "$file" >"$work/$name.txt" 2>/dev/null
  awk -v top="$top" 'f && NF && n++ < top {print substr($0, 1, 160)} /^Ir/ {f = 1}' "$work/$name.txt"
done
echo "verify - user: $((per[verify] - per[user])) instructions per request" \
  "($(awk -v a="${per[verify]}" -v b="${per[user]}" 'BEGIN {printf "%.2f", a / b}') times)"
