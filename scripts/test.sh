#!/usr/bin/env bash
# Runs every test, as CI does: a release build with g++, an ASan+UBSan build with clang, each fuzz
# target briefly, the API reference, and the Debian packages (built, checked by lintian, then
# installed, used and purged: this needs root or sudo). A compiler warning fails the build, and so
# does a warning of Doxygen or an error of lintian.
# Environment: JOBS, the parallel build and test jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
strict=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

CC=gcc CXX=g++ scripts/setup.sh build/release "${strict[@]}"
ctest --test-dir build/release --output-on-failure -j "$jobs"

CC=clang-14 CXX=clang++-14 BUILD_TYPE=RelWithDebInfo scripts/setup.sh build/sanitize \
  -DNORVE_ENABLE_SANITIZERS=ON -DNORVE_BUILD_BENCHMARKS=OFF "${strict[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# Fuzz targets: each runs briefly from its seed corpus, so they keep building and the seeds pass.
bash scripts/fuzz.sh 3 "${strict[@]}"

# The API reference: an undocumented public name or a broken reference fails it.
bash scripts/docs.sh build/docs

# The Debian packages from a release build of their own with the shared library, whose exported
# symbols are checked; then installed with apt-get, built against, run and purged.
bash scripts/package.sh build/package
bash testing/install/debian_packages.sh build/package/packages
