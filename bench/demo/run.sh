#!/usr/bin/env bash
# Load run for demo: wrk against each endpoint, with nginx serving a static baseline of the same
# JSON and acting as the upstream of /api/data. Run by hand; prints one line of figures per case.
#
# Usage: bench/demo/run.sh [path-to-demo]
# Environment: DURATION (default 10s), CONNECTIONS (64), THREADS (2), NGINX_PORT (18090).
# demo itself always listens on 8080, which must be free.
set -euo pipefail
cd "$(dirname "$0")/../.."

duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
nginx_port="${NGINX_PORT:-18090}"
key="bench-key-$$"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v openssl >/dev/null || need+=(openssl)
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

demo="${1:-}"
if [ -z "$demo" ]; then
  cmake -S . -B build/bench-demo -DCMAKE_BUILD_TYPE=Release -DNORVE_BUILD_TESTS=OFF \
    -DNORVE_BUILD_BENCH=OFF >/dev/null
  cmake --build build/bench-demo --target demo -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  demo="build/bench-demo/docs/demo/halvecrest/demo"
fi

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as another user when started by root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # port
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "bench: port 8080 is taken; stop whatever holds it first" >&2
  exit 1
fi

# nginx: the same record demo serves, as a static file.
mkdir -p "$work/www"
printf '{"id":"12345","name":"Test User"}\n' >"$work/www/user.json"
sed -e "s|@PREFIX@|$work|g" -e "s|@PORT@|$nginx_port|g" bench/demo/nginx.conf.in >"$work/nginx.conf"
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)

JWT_SECRET="$key" "$demo" >/dev/null 2>"$work/demo.err" &
pids+=($!)
wait_for 8080
wait_for "$nginx_port"

# An HS256 token for the demo's key.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
signed="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"sub":"bench"}' | b64url)"
token="$signed.$(printf '%s' "$signed" | openssl dgst -sha256 -hmac "$key" -binary | b64url)"
post_script() {  # file, Authorization value
  printf 'wrk.method = "POST"\nwrk.headers["Authorization"] = "%s"\n' "$2" >"$1"
}
post_script "$work/good.lua" "$token"
post_script "$work/bad.lua" "x.y.z"

# case name, then wrk arguments
cases=(
  "nginx static user.json|http://127.0.0.1:$nginx_port/user.json"
  "GET  /api/user|http://127.0.0.1:8080/api/user"
  "POST /api/verify (HS256)|-s $work/good.lua http://127.0.0.1:8080/api/verify"
  "POST /api/hash (HS256)|-s $work/good.lua http://127.0.0.1:8080/api/hash"
  "POST /api/verify (refused)|-s $work/bad.lua http://127.0.0.1:8080/api/verify"
  "GET  /api/data (nginx upstream)|http://127.0.0.1:8080/api/data?url=http://127.0.0.1:$nginx_port/user.json"
  "GET  /404|http://127.0.0.1:8080/nowhere"
)

echo "wrk: $threads threads, $connections connections, $duration per case, $(nproc) cores"
printf '%-34s %12s %10s %10s %10s %8s\n' case req/s avg p50 p99 "sock.err"
for entry in "${cases[@]}"; do
  name="${entry%%|*}"
  # shellcheck disable=SC2206  # the wrk arguments are split on purpose
  args=(${entry#*|})
  out="$(wrk -t "$threads" -c "$connections" -d "$duration" --latency "${args[@]}")"
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  avg="$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  sock="$(awk '/Socket errors/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<<"$out")"
  printf '%-34s %12s %10s %10s %10s %8s\n' "$name" "$rps" "$avg" "$p50" "$p99" "${sock:-0}"
  if [ -n "$non2xx" ]; then printf '%-34s %s non-2xx replies\n' "" "$non2xx"; fi
done
