#!/usr/bin/env bash
# Builds the HTML reference of the SDK's public headers (sdk/norve/include/norve) with Doxygen:
# a page per header with its opening example, every public name, and a main page made from the
# "Using the SDK" part of README.md. Any warning fails it: an undocumented public name, a broken
# reference, a malformed documentation command.
# Usage: scripts/docs.sh [out-dir]   (default build/docs; the reference is out-dir/html/index.html)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_packages doxygen

out="${1:-build/docs}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -rf "$out/html" "$out/include"
mkdir -p "$out/include/norve"

# The headers as users include them: links to the public headers (all but export.hpp, which only
# marks what the library exports) beside the version header as the build makes it.
version="$(sed -n 's/^project(norve VERSION \([0-9]*\.[0-9]*\.[0-9]*\)[ )].*/\1/p' CMakeLists.txt)"
if [ -z "$version" ]; then
  echo "docs: no project version in CMakeLists.txt" >&2
  exit 1
fi
headers=()
for header in sdk/norve/include/norve/*.hpp; do
  [ "$(basename "$header")" = export.hpp ] && continue
  ln -s "$PWD/$header" "$out/include/norve/"
  headers+=("norve/$(basename "$header")")
done
IFS=. read -r major minor patch <<<"$version"
sed -e "s/@norve_VERSION_MAJOR@/$major/" -e "s/@norve_VERSION_MINOR@/$minor/" \
  -e "s/@norve_VERSION_PATCH@/$patch/" -e "s/@norve_VERSION@/$version/" \
  cmake/version.hpp.in >"$out/include/norve/version.hpp"
headers+=(norve/version.hpp)

# The main page: docs/reference/mainpage.md (how to build and link, a first program), README.md's
# "Using the SDK", up to the next part of the README, and the headers.
{
  echo "# norve $version: the SDK's reference"
  echo
  cat docs/reference/mainpage.md
  echo
  awk '/^## Using the SDK$/ { inside = 1 } inside && /^## / && !/^## Using the SDK$/ { exit } inside' README.md
  echo
  echo "## Headers"
  echo
  echo "Each header's page opens with what it is for and an example; \`norve/norve.hpp\` includes them all."
  echo
  for header in "${headers[@]}"; do echo "- $header"; done
} >"$out/mainpage.md"
if ! grep -q "^## Using the SDK$" "$out/mainpage.md"; then
  echo "docs: README.md has no \"## Using the SDK\" part" >&2
  exit 1
fi

log="$out/doxygen.log"
if ! NORVE_DOCS_SOURCE="$PWD" NORVE_DOCS_OUT="$out" NORVE_DOCS_VERSION="$version" \
  doxygen docs/reference/Doxyfile >"$log" 2>&1 || [ -s "$log" ]; then
  # Warnings name the headers where they are edited.
  sed -e "s|$out/include/norve/version.hpp|cmake/version.hpp.in|" \
    -e "s|$out/include/norve/|sdk/norve/include/norve/|" "$log" >&2
  echo "docs: doxygen reported the problems above (log: $log)" >&2
  exit 1
fi
echo "docs: $out/html/index.html"
