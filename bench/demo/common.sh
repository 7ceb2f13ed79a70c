# Sourced by the demo load scripts: installs wrk and nginx when missing, sets $demo to the demo
# binary given as the first argument (or to a release build of it made here), and gives the
# scripts their work directory, the wait for a port, and an nginx upstream.
source scripts/packages.sh
install_packages wrk nginx openssl curl
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

demo="${1:-}"
if [ -z "$demo" ]; then
  cmake -S . -B build/bench-demo -DCMAKE_BUILD_TYPE=Release -DNORVE_BUILD_TESTS=OFF \
    -DNORVE_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/bench-demo --target demo -j 4 >/dev/null
  demo="build/bench-demo/docs/demo/halvecrest/demo"
fi

# A work directory, readable by nginx workers (they run as another user when started by root),
# removed on exit (kept and named with KEEP set) once every process in `pids` is ended and every
# descriptor in `fds` closed.
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
fds=()
cleanup() {
  for fd in "${fds[@]}"; do exec {fd}>&- 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# wait_for PORT [SECONDS]: until something listens on 127.0.0.1:PORT, 10 seconds at most.
wait_for() {
  local tries=$((${2:-10} * 20))
  for _ in $(seq "$tries"); do
    port_open "$1" && return 0
    sleep 0.05
  done
  echo "$(basename "$0" .sh): nothing listens on port $1" >&2
  return 1
}

# start_upstream PORT TYPE LOCATION: nginx with two workers on 127.0.0.1:PORT, serving the nginx
# `location` block LOCATION with the default content type TYPE. It closes each connection after
# its reply, so the closed connections wait out TIME_WAIT on its side rather than using up demo's
# local ports.
start_upstream() {
  cat >"$work/upstream.conf" <<NGINX
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$1;
    default_type $2;
    $3
  }
}
NGINX
  "$nginx_bin" -p "$work" -c "$work/upstream.conf" -e "$work/error.log" &
  pids+=($!)
}
