#!/usr/bin/env bash
# The main command: set up and build, start the local assertion server in the background, run
# skeptic against it, stop that server, and exit with skeptic's status.
# Usage: scripts/run.sh   (the server's log goes to build/release/norve-devserver.log)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
scripts/setup.sh "$build"

server="$build/sdk/devserver/norve-devserver"
skeptic="$build/sdk/examples/skeptic/skeptic"
log="$build/norve-devserver.log"

"$server" --listen 127.0.0.1:3000 2>"$log" &
pid=$!
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap stop_server EXIT

# Ready when our server has bound the port and answers; if it exits first (port taken), say why.
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "run: norve-devserver did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  if grep -q "listening on" "$log" && curl --noproxy "*" -fsS -o /dev/null http://127.0.0.1:3000/v1/stats; then
    break
  fi
  sleep 0.1
done

echo
status=0
"$skeptic" || status=$?
exit "$status"
