# Sourced by the bench scripts that run the local server (bench/cli's, bench/soak/run.sh) once
# they have set `server` (its binary) and, to pin it, `server_cpus`: a work directory removed on
# exit, with the local server stopped if one still runs; a fresh local server on a port it picks;
# and the median of numbers read one a line.
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# start_server [OPTION...]: a fresh server with these options, pinned to `server_cpus` when set;
# sets `pid`, `port` and `url`.
start_server() {
  local pin=()
  [ -z "${server_cpus:-}" ] || pin=(taskset -c "$server_cpus")
  "${pin[@]}" "$server" --listen 127.0.0.1:0 --quiet "$@" 2>"$work/server.log" &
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
