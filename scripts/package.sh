#!/usr/bin/env bash
# Builds the Debian packages libnorve0, libnorve-dev and norve-tools (and python3-norve when the
# build makes it) with CPack from a release build with the shared library, checks the library's
# exports against its symbols file, and checks the packages with lintian --pedantic: an error, or
# a warning or pedantic note on ldconfig, symbols, unneeded sections, Multi-Arch or maintainer
# scripts, fails the script; other warnings are printed.
# Usage: scripts/package.sh [build-dir]   (default build/package; the packages go to
#        build-dir/packages, lintian's report to build-dir/lintian.txt)
# Environment: JOBS, the parallel build jobs (default: every CPU); UPDATE_SYMBOLS=1 writes the
#        library's symbols as they are now into cmake/debian/symbols (for a release
#        that adds to the interface: new names get this version) instead of failing on them.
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
# No compiler identification in the objects (the static library keeps them as they are); the
# strip of the install step takes it out of the programs and the shared library.
cxxflags+=" -fno-ident"
# Dates in the packages (the Debian change log's) come from the last commit, not from the clock,
# so that a build of one commit gives the same files on every machine and architecture.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch="$(git log -1 --format=%ct 2>/dev/null)"; then
  export SOURCE_DATE_EPOCH="$epoch"
fi

# Installed under /usr (GNUInstallDirs then puts the library in lib/<multiarch>), with no run path:
# the programs find libnorve.so.0 where the system keeps its libraries.
BUILD_TYPE=Release scripts/setup.sh "$build_dir" \
  -DBUILD_SHARED_LIBS=ON -DNORVE_BUILD_PROGRAMS=ON \
  -DNORVE_BUILD_TESTS=OFF -DNORVE_BUILD_BENCHMARKS=OFF -DNORVE_BUILD_FUZZERS=OFF \
  -DNORVE_ENABLE_SANITIZERS=OFF -DNORVE_ENABLE_TSAN=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_RPATH= -DCMAKE_STRIP="$PWD/cmake/debian/strip.sh" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"

# The library exports its public interface only, and exactly the names of its symbols file
# (dpkg-gensymbols -c4: a name gone or a name new fails), each with the version that brought it.
bash testing/install/exported_symbols.sh "$build_dir/sdk/norve/libnorve.so" sdk/norve/include/norve
version="$(sed -n 's/^project(norve VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)"
symbols="$PWD/cmake/debian/symbols"
generated="$(cd "$build_dir" && pwd)/libnorve0.symbols"
library="$(readlink -f "$build_dir/sdk/norve/libnorve.so")"
gensymbols=(dpkg-gensymbols -q -plibnorve0 -v"$version" -e"$library" -O"$generated")
[ -f "$symbols" ] && gensymbols+=(-I"$symbols")
# dpkg-gensymbols looks for debian/ files in the folder it runs in: an empty one.
scratch="$(mktemp -d)"
if [ "${UPDATE_SYMBOLS:-0}" = 1 ]; then
  (cd "$scratch" && "${gensymbols[@]}" -c0) >/dev/null
  {
    head -n 1 "$generated"
    echo "* Build-Depends-Package: libnorve-dev"
    grep '^ ' "$generated"
  } >"$symbols"
  echo "package: wrote $symbols ($(grep -c '^ ' "$symbols") symbols)"
elif ! (cd "$scratch" && "${gensymbols[@]}" -c4) >"$build_dir/symbols.diff" 2>&1; then
  cat "$build_dir/symbols.diff" >&2
  echo "package: the library's exports differ from $symbols (above);" \
    "when that is meant, UPDATE_SYMBOLS=1 bash scripts/package.sh writes them" >&2
  rm -rf "$scratch"
  exit 1
fi
rm -rf "$scratch"

rm -rf "$build_dir/packages"
log="$build_dir/cpack.log"
if ! (cd "$build_dir" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  echo "package: cpack failed (log: $log)" >&2
  exit 1
fi
shopt -s nullglob
debs=("$build_dir"/packages/*.deb)
for name in libnorve0 libnorve-dev norve-tools; do
  f=("$build_dir/packages/${name}"_*.deb)
  if [ ! -f "${f[0]:-}" ]; then
    echo "package: no $name package in $build_dir/packages (found: ${debs[*]##*/})" >&2
    exit 1
  fi
done
if compgen -G "$build_dir/python/norve/_native*.so" >/dev/null &&
  ! compgen -G "$build_dir/packages/python3-norve_*.deb" >/dev/null; then
  echo "package: the Python module was built but no python3-norve package was made" >&2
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
lintian --pedantic --info --fail-on error "${debs[@]}" 2>&1 | grep -v '^running with root privileges' >"$report"
status=${PIPESTATUS[0]}
set -e
cat "$report"
if [ "$status" -ne 0 ]; then
  echo "package: lintian found errors (report: $report)" >&2
  exit 1
fi
# What these packages are built to avoid: ldconfig in maintainer scripts, a missing or broken
# symbols file, sections nothing needs, Multi-Arch faults.
named='ldconfig|symbols|unneeded-section|multi-?arch|maintainer-script-empty'
if grep -E "^[WIPE]: [^ ]+: [^ ]*($named)" "$report" >&2; then
  echo "package: lintian reports the above (report: $report)" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  echo "package: $deb"
done
