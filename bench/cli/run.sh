#!/usr/bin/env bash
# `norve assert --file` of N lines with --jobs J against a fresh local server, beside the SDK soak
# (J threads sharing one Client, N assertions) against another fresh server: both pinned to the
# same client cores, the server to cores of its own, runs interleaved (the order turned every
# round), medians printed with their ratio (goal: the command at least 0.9 of the soak). With
# BASELINE_NORVE set to another build of the command (an earlier commit's, say), that one runs in
# every round too, and its median and the ratio against it are printed.
#
# Usage: bench/cli/run.sh [build-dir] [rounds] [lines] [jobs]
# Environment: CLIENT_CPUS (default 2-5), SERVER_CPUS (default 0-1), SERVER_THREADS (default 2),
# BASELINE_NORVE (default: none).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
rounds="${2:-5}"
lines="${3:-100000}"
jobs="${4:-8}"
client_cpus="${CLIENT_CPUS:-2-5}"
server_cpus="${SERVER_CPUS:-0-1}"
server_threads="${SERVER_THREADS:-2}"
baseline="${BASELINE_NORVE:-}"

if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVE_BUILD_BENCHMARKS=ON >/dev/null
fi
cmake --build "$build" --target cli_bench -j 4 >/dev/null
norve="$build/sdk/cli/norve"
server="$build/sdk/devserver/norve-devserver"
soak="$build/bench/soak/norve_sdk_soak"

# Shared: the work directory, the local server's start and stop, the median.
source bench/cli/common.sh

# Distinct assertions of the soak's shape, one per line.
awk -v n="$lines" 'BEGIN {
  hex = "0123456789abcdef"
  for (i = 0; i < n; i++) {
    c = substr(hex, i % 16 + 1, 1); h = ""
    for (k = 0; k < 64; k++) h = h c
    printf "{\"subject\":\"bench-subject-%d\",\"predicate\":\"bench_predicate\",", i % 1000
    printf "\"object\":{\"type\":\"Text\",\"value\":\"value-%d\"},\"confidence\":%.2f,", i, 0.5 + (i % 50) / 100
    printf "\"source_class\":\"%s\",\"source_hash\":\"%s\"}\n", (i % 2 ? "Clinical" : "Anecdotal"), h
  }
}' >"$work/lines.jsonl"
XDG_CONFIG_HOME="$work" "$norve" keygen -o "$work/agent.key" >/dev/null

run_cli() {
  local program="${1:-$norve}"
  start_server --threads "$server_threads"
  local t0 t1 stored
  t0="$(date +%s.%N)"
  taskset -c "$client_cpus" "$program" assert --file "$work/lines.jsonl" --jobs "$jobs" \
    --key "$work/agent.key" --server "$url" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "norve assert failed: $(head -n 3 "$work/err.txt")" >&2
    exit 1
  }
  t1="$(date +%s.%N)"
  stored="$(wc -l <"$work/out.txt")"
  stop_server
  [ "$stored" -eq "$lines" ] || { echo "only $stored of $lines lines stored" >&2; exit 1; }
  awk -v n="$lines" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f\n", n / (b - a) }'
}

run_soak() {
  start_server --threads "$server_threads"
  local report
  report="$(taskset -c "$client_cpus" "$soak" "$url" "$jobs" "$lines")"
  stop_server
  grep -q "^OK" <<<"$report" || { echo "soak failed: $report" >&2; exit 1; }
  sed -n 's/.* \([0-9]*\) asserts\/s$/\1/p' <<<"$report" | head -n 1
}

echo "norve assert --file: $lines lines, --jobs $jobs; SDK soak: $jobs threads, $lines assertions"
echo "client cores $client_cpus, server cores $server_cpus ($server_threads threads), $rounds rounds"
[ -z "$baseline" ] || echo "baseline: $baseline"
cli_rates=()
soak_rates=()
base_rates=()
for r in $(seq "$rounds"); do
  order=(cli soak)
  [ -z "$baseline" ] || order+=(base)
  # Each round starts with a different one.
  for ((k = 0; k < (r - 1) % ${#order[@]}; k++)); do order=("${order[@]:1}" "${order[0]}"); done
  b=0
  for what in "${order[@]}"; do
    case "$what" in
      cli) c="$(run_cli)" ;;
      soak) s="$(run_soak)" ;;
      base) b="$(run_cli "$baseline")" ;;
    esac
  done
  cli_rates+=("$c")
  soak_rates+=("$s")
  printf "round %d: norve %7d lines/s   soak %7d asserts/s   ratio %.3f" "$r" "$c" "$s" \
    "$(awk -v a="$c" -v b="$s" 'BEGIN { print a / b }')"
  if [ -n "$baseline" ]; then
    base_rates+=("$b")
    printf "   baseline %7d lines/s   ratio %.3f" "$b" "$(awk -v a="$c" -v b="$b" 'BEGIN { print a / b }')"
  fi
  printf "\n"
done
cm="$(printf '%s\n' "${cli_rates[@]}" | median)"
sm="$(printf '%s\n' "${soak_rates[@]}" | median)"
printf "median: norve %.0f lines/s, soak %.0f asserts/s, ratio %.3f (goal >= 0.9)\n" "$cm" "$sm" \
  "$(awk -v a="$cm" -v b="$sm" 'BEGIN { print a / b }')"
if [ -n "$baseline" ]; then
  bm="$(printf '%s\n' "${base_rates[@]}" | median)"
  printf "median: baseline %.0f lines/s, norve against it %.3f (goal >= 1)\n" "$bm" \
    "$(awk -v a="$cm" -v b="$bm" 'BEGIN { print a / b }')"
fi
