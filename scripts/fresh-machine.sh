#!/usr/bin/env bash
# What a newcomer meets on a clean machine: builds a minbase Debian 12 root with debootstrap (from
# the archive apt is configured with here), clones this repository's current commit into it, runs
# the two commands at the top of README.md inside it, and prints each one's exit status and wall
# time. Then, in a second copy of the clean root, the README's library-only build and install with
# only the SDK's own packages installed; and in a third, the Debian packages that the second README
# command built, installed with apt-get into a root that has only build tools (so their
# dependencies must bring in the rest), used and purged (testing/install/debian_packages.sh).
# Needs root; run by hand (it takes a while), not by CI.
#
# Usage: sudo scripts/fresh-machine.sh [work-dir]
#   work-dir  a new or empty directory for the roots and logs (default: a new one under
#             /var/tmp); removed at the end unless KEEP=1.
# Environment: JOBS is handed to the commands inside (default there: every CPU); KEEP=1.
# Only committed work is tested: the clone takes HEAD, not the working tree.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine: needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "fresh-machine: debootstrap is not installed (apt-get install debootstrap)" >&2
  exit 1
}

repo="$(git rev-parse --show-toplevel)"
commit="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "fresh-machine: note: uncommitted changes are not part of the run (testing $commit)"
fi

# The first archive apt here fetches bookworm's main component from (one-line or deb822 sources).
archive_uri() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
           if ($(i + 1) == "bookworm") { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { uri = ""; suite = 0; deb = 0
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:.*(^|[ \t])deb([ \t]|$)/) deb = 1
             if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); uri = u[2] }
             if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) suite = 1
           }
           if (deb && suite && uri != "") { print uri; exit } }' "$f"
  done
}
mirror="$(archive_uri | head -n 1)"
mirror="${mirror:-http://deb.debian.org/debian}"

work="${1:-$(mktemp -d /var/tmp/norve-fresh.XXXXXX)}"
# The directory is removed at the end, so it must be one of its own: new or empty.
if [ -e "$work" ] && [ -n "$(ls -A "$work")" ]; then
  echo "fresh-machine: $work is not empty; give a new or empty directory" >&2
  exit 1
fi
mkdir -p "$work"
work="$(cd "$work" && pwd)"
roots=()

# Everything a root holds is undone even when a step fails or the run is interrupted: processes
# left running inside it are stopped, its mounts are unmounted, and the work directory is removed
# only when nothing is mounted under it any more.
stop_inside() {
  local root="$1" p pid
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
    pid="${p#/proc/}"
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# Everything mounted under the work directory, deepest first: the roots' mounts, and any that an
# interrupted debootstrap left behind.
mounts_under() {
  awk -v dir="$1/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r
}
cleanup() {
  local status=$? root m
  for root in "${roots[@]}"; do stop_inside "$root"; done
  for m in $(mounts_under "$work"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  if [ -n "$(mounts_under "$work")" ]; then
    echo "fresh-machine: still mounted under $work; left in place" >&2
  elif [ "${KEEP:-0}" = 1 ]; then
    echo "fresh-machine: kept $work"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_root() {
  local root="$1"
  roots+=("$root")
  mount -t proc proc "$root/proc"
  if [ ! -c "$root/dev/null" ]; then
    mount --bind /dev "$root/dev"  # debootstrap could not make device nodes here
  fi
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mountpoint -q "$root/dev/pts" || mount --bind /dev/pts "$root/dev/pts"
  mountpoint -q "$root/dev/shm" || mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # debootstrap writes no /etc/hosts; every installed machine has one naming localhost.
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$root/etc/hosts"
}

# Runs a shell command as root inside the root, in /root/norve, with a newcomer's bare environment.
inside() {
  local root="$1"
  shift
  chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${JOBS:+JOBS="$JOBS"} \
    /bin/bash -c "cd /root/norve && $*"
}

results=()
# timed LABEL NAME ROOT COMMAND: runs it inside, its output shown and kept in $work/NAME.log.
timed() {
  local label="$1" name="$2" root="$3" cmd="$4" start end status
  echo
  echo "fresh-machine: [$label] $cmd"
  start="$(date +%s%N)"
  set +e
  inside "$root" "$cmd" 2>&1 | tee "$work/$name.log"
  status="${PIPESTATUS[0]}"
  set -e
  end="$(date +%s%N)"
  results+=("$(printf '%-22s exit %-3s %5d.%01d s' "$label" "$status" $(((end - start) / 1000000000)) \
    $(((end - start) / 100000000 % 10)))")
}

# The two commands at the top of the README: the first sh block, comments removed.
readme_commands() {
  awk '/^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' README.md |
    sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d'
}
mapfile -t commands < <(readme_commands)
if [ "${#commands[@]}" -ne 2 ]; then
  echo "fresh-machine: expected two commands in README.md's first sh block, found ${#commands[@]}" >&2
  exit 1
fi

echo "fresh-machine: $commit into $work (archive $mirror)"
start="$(date +%s)"
clean="$work/clean"
if ! debootstrap --variant=minbase --include=git,ca-certificates bookworm "$clean" "$mirror" \
  >"$work/debootstrap.log" 2>&1; then
  tail -n 30 "$work/debootstrap.log" >&2
  echo "fresh-machine: debootstrap failed (log: $work/debootstrap.log)" >&2
  exit 1
fi
echo "fresh-machine: minbase root made in $(($(date +%s) - start)) s"

# Untouched copies for the library-only build and for the packages, made before anything is
# installed.
library="$work/library"
packaged="$work/packages"
cp -a "$clean" "$library"
cp -a "$clean" "$packaged"

for root in "$clean" "$library" "$packaged"; do
  git clone --quiet --no-hardlinks "$repo" "$root/root/norve"
  git -C "$root/root/norve" checkout --quiet --detach "$commit"
  mount_root "$root"
done

for i in "${!commands[@]}"; do
  timed "${commands[$i]}" "command-$((i + 1))" "$clean" "${commands[$i]}"
done

# The README's library-only build and install with the SDK's own packages only (no OpenSSL, Boost,
# GoogleTest), and the quickstart built against that install both ways.
library_only='apt-get update -qq &&
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  cmake make g++ pkg-config libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev \
  libsimdjson-dev >/dev/null &&
cmake -S . -B build -DNORVE_BUILD_TESTS=OFF -DNORVE_BUILD_BENCHMARKS=OFF -DNORVE_BUILD_PROGRAMS=OFF &&
cmake --build build --parallel "${JOBS:-$(nproc)}" &&
cmake --install build --prefix /opt/norve &&
cmake -S sdk/examples/quickstart -B build/quickstart -DCMAKE_PREFIX_PATH=/opt/norve &&
cmake --build build/quickstart &&
PKG_CONFIG_PATH=/opt/norve/lib/pkgconfig c++ -std=c++20 sdk/examples/quickstart/main.cpp \
  $(PKG_CONFIG_PATH=/opt/norve/lib/pkgconfig pkg-config --cflags --libs norve) -o build/quickstart-pc &&
echo "installed: $(cd /opt/norve && find . -type f | sort | tr "\n" " ")"'
timed "library-only build" "library-only" "$library" "$library_only"

# The packages of the second command (scripts/test.sh runs scripts/package.sh), in a root with only
# the tools a user builds with: apt-get must find everything else from the packages' dependencies.
mkdir -p "$packaged/root/debs"
if cp "$clean"/root/norve/build/package/packages/*.deb "$packaged/root/debs/" 2>/dev/null; then
  packages_test='apt-get update -qq &&
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  cmake make g++ pkg-config >/dev/null &&
bash testing/install/debian_packages.sh /root/debs'
  timed "packages on a clean root" "packages" "$packaged" "$packages_test"
else
  results+=("$(printf '%-22s exit %-3s' "packages on a clean root" "-") (no packages were built)")
fi

echo
echo "fresh-machine: results ($commit)"
failed=0
for r in "${results[@]}"; do
  echo "  $r"
  [[ "$r" == *" exit 0 "* ]] || failed=1
done
exit "$failed"
