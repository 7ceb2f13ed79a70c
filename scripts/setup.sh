#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake args...]
# Environment: CXX / CC pick the compiler (default g++), BUILD_TYPE (default Release).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
install_packages cmake make g++ clang pkg-config libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libboost1.81-dev libboost-json1.81-dev libsimdjson-dev \
  libsqlite3-dev libcli11-dev zlib1g-dev libzstd-dev libclang-rt-14-dev \
  ca-certificates curl

build_dir="${1:-build}"
shift || true
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
