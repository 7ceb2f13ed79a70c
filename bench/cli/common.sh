# Sourced by the bench/cli scripts once they have set `server` (the local server's binary) and
# `server_cpus`: a work directory removed on exit, with the local server stopped if one still
# runs; a fresh local server on a port it picks; and the median of numbers read one a line.
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# start_server [threads]: a fresh server pinned to `server_cpus`, with `threads` threads (2 by
# default); sets `pid`, `port` and `url`.
start_server() {
  taskset -c "$server_cpus" "$server" --listen 127.0.0.1:0 --quiet --threads "${1:-2}" \
    2>"$work/server.log" &
  pid=$!
  for _ in $(seq 200); do
    grep -q "listening on" "$work/server.log" && break
    sleep 0.05
  done
  port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)"
  if [ -z "$port" ]; then
    echo "the local server did not start: $(head -n 3 "$work/server.log")" >&2
    exit 1
  fi
  url="http://127.0.0.1:$port"
}

stop_server() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
