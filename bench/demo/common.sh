# Sourced by the demo load scripts: installs wrk and nginx when missing and sets $demo to the
# demo binary given as the first argument, or to a release build of it made here.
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
