#!/usr/bin/env bash
# Counts what one Assert round trip costs beside one round of the raw sign + libcurl POST loop, in
# figures that do not move with the machine's load: instructions (callgrind) and system calls
# (strace -c) per round trip, each the difference between a long and a short run, so that start-up
# and the first connection cancel out. The reply server runs natively in a process of its own.
# Usage: bench/sdk/count.sh [build-dir] [short] [long]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
short="${2:-200}"
long="${3:-1200}"
driver="$build/bench/norve_round_trips"
cmake --build "$build" -j4 --target norve_round_trips >/dev/null
work="$(mktemp -d)"
coproc SERVER { "$driver" serve; }
trap 'exec {SERVER[1]}>&-; wait; rm -rf "$work"' EXIT
read -r port <&"${SERVER[0]}"

instructions() {  # mode count -> instructions of the whole run
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.$2" "$driver" "$1" "$port" "$2" \
    2>/dev/null
  callgrind_annotate "$work/$1.$2" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
syscalls() {  # mode count -> system calls of the whole run
  strace -f -c -o "$work/strace.$1.$2" "$driver" "$1" "$port" "$2"
  awk '$NF == "total" {print $4}' "$work/strace.$1.$2"
}

declare -A ir sc
for mode in raw sdk; do
  ir[$mode]=$(($(instructions "$mode" "$long") - $(instructions "$mode" "$short")))
  sc[$mode]=$(($(syscalls "$mode" "$long") - $(syscalls "$mode" "$short")))
done
n=$((long - short))
for mode in raw sdk; do
  printf '%s: %d instructions, %s system calls per round trip\n' "$mode" "$((ir[$mode] / n))" \
    "$(awk -v s="${sc[$mode]}" -v n="$n" 'BEGIN {printf "%.2f", s / n}')"
done
awk -v r="${ir[raw]}" -v s="${ir[sdk]}" 'BEGIN {printf "instructions, Assert / raw loop: %.3f\n", s / r}'
echo "per-system-call breakdown of the long runs:"
for mode in raw sdk; do
  echo "== $mode"
  sed -n '3,$p' "$work/strace.$mode.$long" | awk '$NF != "total" && NF >= 5 {print "  " $NF, $4}'
done
