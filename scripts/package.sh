#!/usr/bin/env bash
# Builds the Debian packages libnorve0, libnorve-dev and norve-tools with CPack from a release
# build with the shared library, and checks them with lintian: an error fails the script, warnings
# are printed.
# Usage: scripts/package.sh [build-dir]   (default build/package; the packages go to
#        build-dir/packages, lintian's report to build-dir/lintian.txt)
# Environment: JOBS, the parallel build jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."

# CPack's DEB generator runs dpkg-shlibdeps (dpkg-dev), file and readelf (binutils); dpkg-dev also
# gives Debian's build flags.
source scripts/packages.sh
install_packages dpkg-dev file binutils lintian

build_dir="${1:-build/package}"
# Debian's own compiler and linker flags (hardening: stack protector, fortified functions,
# read-only relocations, immediate binding), as a Debian package build would use them; without
# debugging information, since no debug symbol packages are made.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags="$(printf '%s\n' $cxxflags | grep -vx -- '-g' | tr '\n' ' ')"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# Installed under /usr (GNUInstallDirs then puts the library in lib/<multiarch>), with no run path:
# the programs find libnorve.so.0 where the system keeps its libraries.
BUILD_TYPE=Release scripts/setup.sh "$build_dir" \
  -DBUILD_SHARED_LIBS=ON -DNORVE_BUILD_PROGRAMS=ON \
  -DNORVE_BUILD_TESTS=OFF -DNORVE_BUILD_BENCHMARKS=OFF -DNORVE_BUILD_FUZZERS=OFF \
  -DNORVE_ENABLE_SANITIZERS=OFF -DNORVE_ENABLE_TSAN=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_RPATH= \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"

# The library exports its public interface only.
bash testing/install/exported_symbols.sh "$build_dir/sdk/norve/libnorve.so" sdk/norve/include/norve

rm -rf "$build_dir/packages"
log="$build_dir/cpack.log"
if ! (cd "$build_dir" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  echo "package: cpack failed (log: $log)" >&2
  exit 1
fi
shopt -s nullglob
debs=("$build_dir"/packages/*.deb)
expected=3
compgen -G "$build_dir/python/norve/_native*.so" >/dev/null && expected=4  # python3-norve
if [ "${#debs[@]}" -ne "$expected" ]; then
  echo "package: expected $expected packages in $build_dir/packages, found ${#debs[@]}" >&2
  exit 1
fi

# Every file the build installs is in one of the packages: an install() rule without one of the
# components runtime, dev or tools would leave its file out of them.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build_dir" >/dev/null
(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$build_dir/installed-files.txt"
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|; /[^/]$/p'
done | sort -u >"$build_dir/packaged-files.txt"
unpackaged="$(comm -23 "$build_dir/installed-files.txt" "$build_dir/packaged-files.txt")"
if [ -n "$unpackaged" ]; then
  echo "package: installed but in no package (an install() rule without COMPONENT runtime, dev or tools?):" >&2
  echo "$unpackaged" >&2
  exit 1
fi

report="$build_dir/lintian.txt"
set +e
lintian --fail-on error "${debs[@]}" >"$report" 2>&1
status=$?
set -e
cat "$report"
if [ "$status" -ne 0 ]; then
  echo "package: lintian found errors (report: $report)" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  echo "package: $deb"
done
