#!/usr/bin/env bash
# The Debian packages as a user meets them: installs libnorve0, libnorve-dev and norve-tools (and
# every other package in the folder, such as python3-norve when the build made it) with apt-get,
# builds the quickstart (sdk/examples/quickstart) against the installed development package with
# CMake (with the shared and with the static library) and with pkg-config, runs each build
# against the installed norve-devserver, checks that the packages, the programs, the version
# header and norve.pc give one version, that the installed library exports the public interface
# only, that the control files say what Debian expects of a library (Multi-Arch, symbols, no
# ldconfig scripts, the nlohmann/json version its names carry) and that a project compiled with
# another nlohmann/json namespace is told so when it configures; then purges the packages and
# checks that nothing of them is left.
#
# Usage: testing/install/debian_packages.sh PACKAGE-DIR   (the .deb files of scripts/package.sh)
# Needs root, or sudo: it changes the system's packages. It refuses to run when any of them is
# installed already, and purges what it installed even when a step fails.
set -euo pipefail
# Imports write byte-compiled modules, as they do on a user's machine: the purge must remove them.
unset PYTHONDONTWRITEBYTECODE
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

# The three that every build makes come first, in this order; then whichever others are there.
required=(libnorve0 libnorve-dev norve-tools)
dir="$(cd "${1:?usage: debian_packages.sh PACKAGE-DIR}" && pwd)"
packages=()
debs=()
for p in "${required[@]}"; do
  f=("$dir/${p}"_*.deb)
  [ -f "${f[0]}" ] || { echo "debian_packages: no ${p}_*.deb in $dir" >&2; exit 1; }
  packages+=("$p")
  debs+=("${f[0]}")
done
for f in "$dir"/*.deb; do
  p="$(dpkg-deb -f "$f" Package)"
  [[ " ${packages[*]} " == *" $p "* ]] && continue
  packages+=("$p")
  debs+=("$f")
done
python_deb=""
for i in "${!packages[@]}"; do
  if [ "${packages[$i]}" = python3-norve ]; then python_deb="${debs[$i]}"; fi
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "debian_packages: needs root or sudo" >&2; exit 1; }
  sudo=(sudo)
fi
# Other apt runs on the machine are waited for rather than failed on.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=600)

failures=0
fail() {
  echo "debian_packages: FAIL: $*" >&2
  failures=$((failures + 1))
}
# dpkg's state of a package: "install ok installed", "deinstall ok config-files", ...; "unknown"
# when dpkg has never heard of it.
package_status() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || echo unknown; }
installed() { [[ "$(package_status "$1")" == *" installed" ]]; }
known() { [[ "$(package_status "$1")" != unknown && "$(package_status "$1")" != *not-installed ]]; }
for p in "${packages[@]}"; do
  if known "$p"; then
    echo "debian_packages: $p is on this system already; purge it first (apt-get purge $p)" >&2
    exit 1
  fi
done

# Another norve where pkg-config or CMake would look (an install from source under /usr/local)
# would be found in place of the packages' one.
if pkg-config --exists norve 2>/dev/null; then
  echo "debian_packages: pkg-config finds a norve already ($(pkg-config --variable=pcfiledir norve)); remove it first" >&2
  exit 1
fi
for config in /usr/local/lib/cmake/norve /usr/local/lib/*/cmake/norve /usr/local/share/cmake/norve; do
  if [ -e "$config" ]; then
    echo "debian_packages: CMake would find the norve in $config; remove it first" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for p in "${packages[@]}"; do
    if known "$p"; then
      "${apt[@]}" purge "${packages[@]}" >/dev/null 2>&1 || true
      break
    fi
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Every path the packages hold, and which of them the system had before (shared directories such
# as /usr/lib): after the purge the others must be gone.
contents() { echo "$work/$(basename "$1").paths"; }
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' >"$(contents "$deb")"
done
sort -u "$work"/*.paths >"$work/paths"
: >"$work/existing-before"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path" >>"$work/existing-before"; fi
done <"$work/paths"

# What each package holds: the soname's files in libnorve0, what users build with in libnorve-dev.
expect_in() {
  grep -qE "$2" "$(contents "$1")" || fail "$(basename "$1") holds nothing matching $2"
}
expect_not_in() {
  ! grep -qE "$2" "$(contents "$1")" || fail "$(basename "$1") holds $2"
}
lib='/usr/lib/[^/]+-linux-[^/]+'
expect_in "${debs[0]}" "^$lib/libnorve\.so\.0$"
expect_in "${debs[0]}" "^$lib/libnorve\.so\.0\.[0-9]+\.[0-9]+$"
expect_not_in "${debs[0]}" '/libnorve\.(so|a)$|/include/'
for pattern in "^$lib/libnorve\.so$" "^$lib/libnorve\.a$" "^$lib/pkgconfig/norve\.pc$" \
  "^$lib/cmake/norve/norveConfig\.cmake$" '^/usr/include/norve/norve\.hpp$' \
  '^/usr/include/norve/version\.hpp$'; do
  expect_in "${debs[1]}" "$pattern"
done
expect_in "${debs[2]}" '^/usr/bin/norve$'
expect_in "${debs[2]}" '^/usr/bin/norve-devserver$'
for deb in "${debs[@]}"; do
  name="$(dpkg-deb -f "$deb" Package)"
  expect_in "$deb" "^/usr/share/doc/$name/copyright$"
  for field in Version Maintainer Description Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$name has no $field field"
  done
done
[[ "$(dpkg-deb -f "${debs[1]}" Depends)" == *"libnorve0 (= "* ]] ||
  fail "libnorve-dev does not depend on its libnorve0"
[[ "$(dpkg-deb -f "${debs[2]}" Depends)" == *libnorve0* ]] || fail "norve-tools does not depend on libnorve0"
if [ -n "$python_deb" ]; then
  expect_in "$python_deb" '^/usr/lib/python3/dist-packages/'
  [[ "$(dpkg-deb -f "$python_deb" Depends)" == *libnorve0* ]] ||
    fail "python3-norve does not depend on libnorve0"
fi

# What Debian expects of a library's control files.
for deb in "${debs[0]}" "${debs[1]}"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done
control="$work/libnorve0.control"
dpkg-deb --control "${debs[0]}" "$control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$control/$script" ] || fail "libnorve0 has a $script (its ldconfig trigger does the work)"
done
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "libnorve0 has no ldconfig trigger"
json_namespace=""
if [ ! -f "$control/symbols" ]; then
  fail "libnorve0 has no symbols file"
else
  [ "$(head -n 1 "$control/symbols")" = "libnorve.so.0 libnorve0 #MINVER#" ] ||
    fail "libnorve0's symbols file does not start with its library: $(head -n 1 "$control/symbols")"
  grep -qx '\* Build-Depends-Package: libnorve-dev' "$control/symbols" ||
    fail "libnorve0's symbols file names no Build-Depends-Package"
  while read -r name; do
    demangled="$(c++filt <<<"$name")"
    [[ "$demangled" =~ ^(norve::|(vtable|typeinfo|typeinfo\ name)\ for\ norve::) ]] ||
      fail "libnorve0's symbols file lists $demangled ($name), outside namespace norve"
  done < <(sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$control/symbols")
  json_namespace="$(sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$control/symbols" | c++filt |
    grep -o 'nlohmann::json_abi[a-z_]*_v[0-9_]*' | sort -u)"
fi
# libnorve-dev needs the nlohmann/json whose namespace the library's names carry.
if [[ "$json_namespace" =~ ^nlohmann::json_abi_v([0-9]+)_([0-9]+)_([0-9]+)$ ]]; then
  json_version="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}"
  want="nlohmann-json3-dev (>= $json_version), nlohmann-json3-dev (<< ${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.$((BASH_REMATCH[3] + 1))~)"
  [[ "$(dpkg-deb -f "${debs[1]}" Depends)" == *"$want"* ]] ||
    fail "libnorve-dev does not depend on $want: $(dpkg-deb -f "${debs[1]}" Depends)"
else
  fail "libnorve0's symbols name no one plain nlohmann/json namespace: '$json_namespace'"
fi

version="$(dpkg-deb -f "${debs[0]}" Version)"
for deb in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") is not version $version"
done

echo "debian_packages: installing ${packages[*]} $version"
"${apt[@]}" install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "apt-get install"
  exit 1
}
for p in "${packages[@]}"; do installed "$p" || fail "$p is not installed"; done

# One version everywhere.
[ "$(norve --version)" = "norve $version" ] || fail "norve --version says '$(norve --version)'"
[ "$(norve-devserver --version)" = "norve-devserver $version" ] ||
  fail "norve-devserver --version says '$(norve-devserver --version)'"
grep -q "^#define NORVE_VERSION_STRING \"$version\"$" /usr/include/norve/version.hpp ||
  fail "NORVE_VERSION_STRING is not $version"
[ "$(pkg-config --modversion norve)" = "$version" ] || fail "pkg-config says $(pkg-config --modversion norve)"

# The Python package: Debian's python3 imports it, and norve.testing finds /usr/bin/norve-devserver.
if installed python3-norve; then
  /usr/bin/python3 - "$version" <<'EOF' || fail "python3-norve"
import sys, norve, norve.testing
assert norve.__version__ == sys.argv[1], norve.__version__
with norve.testing.LocalServer() as server, norve.Client(server.url, norve.Signer.generate()) as c:
    c.assert_(norve.Assertion(subject="s", predicate="p", object=norve.ObjectValue.text("v"),
                              source_hash="33" * 32))
    assert len(c.skeptic("s", "p").claims) == 1
EOF
fi

library="$(ldconfig -p | awk '/libnorve\.so\.0 / { print $NF }' | head -n 1)"
[ -n "$library" ] || fail "ldconfig does not know libnorve.so.0"
# Whether a program loads the installed library (ldd's output is read whole: no early exit).
loads_library() {
  local libs
  libs="$(ldd "$1")"
  [[ "$libs" == *"libnorve.so.0 => $library "* ]]
}
loads_any_norve() {
  local libs
  libs="$(ldd "$1")"
  [[ "$libs" == *libnorve* ]]
}
for program in /usr/bin/norve /usr/bin/norve-devserver; do
  loads_library "$program" || fail "$program does not load $library"
done
[ -z "$library" ] || bash "$here/exported_symbols.sh" "$library" /usr/include/norve || fail "exported symbols"
# No compiler identification left in what was stripped.
for binary in "$library" /usr/bin/norve /usr/bin/norve-devserver; do
  [ -f "$binary" ] || continue
  if readelf -S "$binary" | grep -q '\.comment'; then fail "$binary has a .comment section"; fi
done
# The system's include folder is the compiler's own: pkg-config leaves it out (what is left comes
# from the libraries norve.pc requires, such as libcurl's multiarch include folder).
cflags="$(pkg-config --cflags norve)" || fail "pkg-config --cflags norve"
for flag in $cflags; do
  [[ "$flag" == -I* ]] || continue
  [ "$(readlink -f "${flag#-I}")" != /usr/include ] ||
    fail "pkg-config --cflags norve names the system's include folder: $flag (norve.pc: plain paths)"
done
for variable in prefix:/usr includedir:/usr/include; do
  [ "$(pkg-config --variable="${variable%%:*}" norve)" = "${variable#*:}" ] ||
    fail "norve.pc's ${variable%%:*} is $(pkg-config --variable="${variable%%:*}" norve), not ${variable#*:}"
done
if [ -n "$python_deb" ]; then
  /usr/bin/python3 -c 'import norve' 2>"$work/python.log" ||
    fail "python3 cannot import norve: $(cat "$work/python.log")"
fi

# The quickstart three ways: CMake with the shared and with the static library, pkg-config.
cp -r "$repo/sdk/examples/quickstart" "$work/quickstart"
warnings=(-Wall -Wextra -Wpedantic -Werror)
build() {
  local what="$1"
  shift
  if ! "$@" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "building the quickstart ($what)"
    return 1
  fi
}
build "CMake" cmake -S "$work/quickstart" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="${warnings[*]}" &&
  build "CMake" cmake --build "$work/cmake"
mkdir -p "$work/cmake-static"
cat >"$work/cmake-static/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(quickstart_static LANGUAGES CXX)
find_package(norve ${version%.*} CONFIG REQUIRED)
add_executable(quickstart "$work/quickstart/main.cpp")
target_link_libraries(quickstart PRIVATE norve::norve_static)
EOF
build "CMake, static" cmake -S "$work/cmake-static" -B "$work/cmake-static/build" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="${warnings[*]}" &&
  build "CMake, static" cmake --build "$work/cmake-static/build"
# shellcheck disable=SC2046  # pkg-config's output is a list of words
build "pkg-config" c++ -std=c++20 "${warnings[@]}" "$work/quickstart/main.cpp" \
  $(pkg-config --cflags --libs norve) -o "$work/quickstart-pc"

# A project that compiles nlohmann/json with another namespace (JSON_DIAGNOSTICS=1) is stopped when
# it configures, by name, rather than by undefined references when it links: flags on the command
# line, or definitions of the project's own.
mkdir -p "$work/diagnostics"
cat >"$work/diagnostics/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(diagnostics LANGUAGES CXX)
if(DEFINITIONS)
  add_compile_definitions(${DEFINITIONS})
endif()
find_package(norve CONFIG REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE norve::norve)
CMAKE
printf '#include <norve/norve.hpp>\nint main() { return norve::GenerateSigner() ? 0 : 1; }\n' \
  >"$work/diagnostics/app.cpp"
for how in "-DCMAKE_CXX_FLAGS=-DJSON_DIAGNOSTICS=1" "-DDEFINITIONS=JSON_DIAGNOSTICS=1"; do
  rm -rf "$work/diagnostics/build"
  if cmake -S "$work/diagnostics" -B "$work/diagnostics/build" "$how" >"$work/diagnostics.log" 2>&1; then
    fail "a project configured with $how finds norve"
  elif ! tr -s ' \n' ' ' <"$work/diagnostics.log" |
    grep -q "sees nlohmann::json_abi_diag_v[0-9_]*, so its programs would not link against norve"; then
    cat "$work/diagnostics.log" >&2
    fail "configuring a project with $how does not say why it cannot use norve"
  fi
done
rm -rf "$work/diagnostics/build"
build "CMake, no diagnostics" cmake -S "$work/diagnostics" -B "$work/diagnostics/build" &&
  build "CMake, no diagnostics" cmake --build "$work/diagnostics/build"

for program in "$work/cmake/quickstart" "$work/quickstart-pc"; do
  [ -x "$program" ] || continue
  loads_library "$program" || fail "$program does not load $library"
done
static_program="$work/cmake-static/build/quickstart"
if [ -x "$static_program" ] && loads_any_norve "$static_program"; then
  fail "$static_program loads libnorve though built static"
fi

# Each build runs twice against a fresh installed server: the first run makes the key and stores
# both claims, the second loads the key and finds them stored.
run_quickstart() {
  local program="$1" log="$work/server.log" port="" out
  norve-devserver --listen 127.0.0.1:0 2>"$log" &
  server_pid=$!
  for _ in $(seq 100); do
    port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    cat "$log" >&2
    fail "norve-devserver did not start"
  else
    rm -f "$work/agent.key"
    out="$("$program" "http://127.0.0.1:$port" "$work/agent.key" 2>&1)" || fail "$program: $out"
    for text in "norve $version; agent " "key saved to" 'asserted "no_effect": ' 'asserted "loss": ' \
      "Semaglutide / muscle_effect: "; do
      [[ "$out" == *"$text"* ]] || fail "$program's first run does not say '$text': $out"
    done
    [ "$(stat -c %a "$work/agent.key")" = 600 ] || fail "the key file is not 0600"
    out="$("$program" "http://127.0.0.1:$port" "$work/agent.key" 2>&1)" || fail "$program: $out"
    for text in "key loaded from" 'already stored "no_effect"' 'already stored "loss"'; do
      [[ "$out" == *"$text"* ]] || fail "$program's second run does not say '$text': $out"
    done
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
for program in "$work/cmake/quickstart" "$work/cmake-static/build/quickstart" "$work/quickstart-pc"; do
  if [ -x "$program" ]; then run_quickstart "$program"; fi
done

echo "debian_packages: purging ${packages[*]}"
"${apt[@]}" purge "${packages[@]}" >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log" >&2
  fail "apt-get purge"
}
for p in "${packages[@]}"; do
  if known "$p"; then
    fail "$p is still known to dpkg after the purge: $(package_status "$p")"
  fi
done
# A directory that the packages made may stay when a package they pulled in holds it too (the
# dependencies stay installed: /usr/lib/<multiarch>/cmake, say); nothing else may.
while read -r path; do
  if grep -qxF -- "$path" "$work/existing-before"; then
    [ -e "$path" ] || fail "$path was there before the packages and is gone"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ] && owner="$(dpkg-query -S "$path" 2>/dev/null)"; then
      echo "debian_packages: $path stays, held by ${owner%%[,:]*}"
    else
      fail "$path is left after the purge"
    fi
  fi
done <"$work/paths"
cache="$(ldconfig -p)"
[[ "$cache" != *libnorve* ]] || fail "ldconfig still knows libnorve after the purge"

if [ "$failures" -ne 0 ]; then
  echo "debian_packages: $failures failures" >&2
  exit 1
fi
echo "debian_packages: all passed ($version: installed, built three ways, ran, purged clean)"
