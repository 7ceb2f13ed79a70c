#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake args...]
# Environment: CXX / CC pick the compiler (default g++), BUILD_TYPE (default Release), JOBS the
# parallel build jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything the two commands of the README need on a bare Debian 12 (a minbase debootstrap root
# has neither a compiler nor a build tool): build tools, both compilers, the clang runtime
# (sanitizers, libFuzzer) and llvm-symbolizer (readable sanitizer reports), the libraries, and the
# programs the scripts and tests run (headless Chromium and Selenium for the dashboard's test).
source scripts/packages.sh
install_packages \
  cmake make pkg-config g++ clang libclang-rt-14-dev llvm \
  libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev \
  libssl-dev libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libcli11-dev \
  zlib1g-dev libzstd-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  ca-certificates curl openssl help2man gzip locales \
  chromium chromium-driver python3-selenium

build_dir="${1:-build}"
shift || true
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
mkdir -p "$build_dir"
# Configure's chatter goes to a log; when it fails, the whole log is shown.
log="$build_dir/configure.log"
if ! cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: configuring $build_dir failed (log: $log)" >&2
  exit 1
fi
if ! cmake --build "$build_dir" --parallel "$jobs"; then
  echo "setup: building $build_dir failed" >&2
  exit 1
fi
