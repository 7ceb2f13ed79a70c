#!/usr/bin/env bash
# Peak resident memory of `norve assert --file` with large lines, --jobs 4 beside --jobs 256, each
# run against a fresh local server (pinned to cores of its own), runs interleaved, medians
# printed with the ratio of the two (goal: flat in --jobs). The local server refuses bodies over
# 1 MiB, so lines of SIZE bytes below that are stored and larger ones are refused with 413: the
# command still reads, signs and sends each whole, so its memory is measured either way. With
# BASELINE_NORVE set to another build of the command, that one is measured in every round too.
#
# Usage: bench/cli/memory.sh [build-dir] [rounds] [lines] [size]
# Environment: CLIENT_CPUS (default 2-5), SERVER_CPUS (default 0-1), BASELINE_NORVE.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
rounds="${2:-3}"
lines="${3:-512}"
size="${4:-1000000}"
client_cpus="${CLIENT_CPUS:-2-5}"
server_cpus="${SERVER_CPUS:-0-1}"
baseline="${BASELINE_NORVE:-}"

cmake --build "$build" --target norve-cli norve-devserver -j 4 >/dev/null
norve="$build/sdk/cli/norve"
server="$build/sdk/devserver/norve-devserver"

# Shared: the work directory, the local server's start and stop, the median.
source bench/cli/common.sh

# Distinct assertions whose text object is `size` bytes long.
awk -v n="$lines" -v size="$size" 'BEGIN {
  pad = "x"; while (length(pad) < size) pad = pad pad; pad = substr(pad, 1, size)
  for (i = 0; i < n; i++) {
    printf "{\"subject\":\"memory-%d\",\"predicate\":\"p\",\"object\":{\"type\":\"Text\",", i
    printf "\"value\":\"%s\"},\"source_hash\":\"%064x\"}\n", pad, i + 1
  }
}' >"$work/lines.jsonl"
XDG_CONFIG_HOME="$work" "$norve" keygen -o "$work/agent.key" >/dev/null

# Prints "PEAK_MIB STORED FAILED" for one run of `program` with --jobs `jobs`. The peak is the
# process's own high-water mark (VmHWM), read until it exits.
measure() {
  local program="$1" jobs="$2" run hwm=0 now
  start_server --threads 2
  taskset -c "$client_cpus" "$program" assert --file "$work/lines.jsonl" --jobs "$jobs" \
    --key "$work/agent.key" --server "$url" >"$work/out.txt" 2>"$work/err.txt" &
  run=$!
  while now="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$run/status" 2>/dev/null)" &&
    [ -n "$now" ]; do
    hwm="$now"
    sleep 0.02
  done
  wait "$run" || true
  stop_server
  echo "$((hwm / 1024)) $(wc -l <"$work/out.txt") $(wc -l <"$work/err.txt")"
}

echo "norve assert --file: $lines lines of $size-byte text objects; client cores $client_cpus," \
  "server cores $server_cpus; $rounds rounds"
programs=(norve)
[ -z "$baseline" ] || programs+=(baseline)
declare -A peaks
for r in $(seq "$rounds"); do
  runs=()
  for p in "${programs[@]}"; do runs+=("$p:4" "$p:256"); done
  # Each round starts with a different run.
  for ((k = 0; k < (r - 1) % ${#runs[@]}; k++)); do runs=("${runs[@]:1}" "${runs[0]}"); done
  for one in "${runs[@]}"; do
    p="${one%%:*}" j="${one##*:}"
    program="$norve"
    [ "$p" = norve ] || program="$baseline"
    read -r mib stored failed <<<"$(measure "$program" "$j")"
    printf "round %d: %-8s --jobs %3d  peak %6d MiB  (%d stored or duplicate, %d failed)\n" \
      "$r" "$p" "$j" "$mib" "$stored" "$failed"
    peaks[$p:$j]+="$mib "
  done
done
for p in "${programs[@]}"; do
  a="$(printf '%s\n' ${peaks[$p:4]} | median)"
  b="$(printf '%s\n' ${peaks[$p:256]} | median)"
  printf "median: %-8s --jobs 4 %d MiB, --jobs 256 %d MiB, ratio %.2f (goal: flat, under 1024 MiB)\n" \
    "$p" "$a" "$b" "$(awk -v a="$b" -v b="$a" 'BEGIN { print a / b }')"
done
