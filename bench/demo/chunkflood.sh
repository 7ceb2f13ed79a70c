#!/usr/bin/env bash
# Endless chunked framing against demo: a chunk-size line, a chunk extension and a trailer
# section that never end, each sent on one connection as fast as it takes them (and, with RATE
# set, at that many bytes a second). Prints for each how demo answered and its resident memory
# before, at the peak and after (goal: a few MiB above where it started, whatever was sent). Run
# by hand.
#
# Usage: bench/demo/chunkflood.sh [path-to-demo]
# Environment: BYTES (268435456), RATE (unset: full speed), CORES (0,1), DEMO_PORT (18086)
set -euo pipefail
cd "$(dirname "$0")/../.."

bytes="${BYTES:-268435456}"
cores="${CORES:-0,1}"
demo_port="${DEMO_PORT:-18086}"

source bench/demo/common.sh "$@"

JWT_SECRET="chunkflood-key-$$" DEMO_LISTEN="127.0.0.1:$demo_port" \
  taskset -c "$cores" "$demo" >/dev/null 2>"$work/demo.err" &
demo_pid=$!
pids+=("$demo_pid")
wait_for "$demo_port"
echo "chunkflood: $((bytes >> 20)) MiB per form${RATE:+ at $RATE bytes/s}; demo on cores $cores;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/demo/chunkflood_client.py "$demo_port" "$demo_pid" "$bytes" ${RATE:+"$RATE"}
