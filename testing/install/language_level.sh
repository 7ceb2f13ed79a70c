#!/usr/bin/env bash
# The headers under a language level below C++20: <norve/norve.hpp> stops at one error, the
# #error "norve needs C++20 or later", and every other public header stops at that error too
# (nothing of norve is compiled after it); under C++20 each header compiles on its own.
#
# Usage: testing/install/language_level.sh CXX HEADER-DIR [-I DIR]...
set -euo pipefail
cxx="${1:?usage: language_level.sh CXX HEADER-DIR [-I DIR]...}"
headers="${2:?usage: language_level.sh CXX HEADER-DIR [-I DIR]...}"
shift 2
failures=0
fail() {
  echo "language_level: FAIL: $*" >&2
  failures=$((failures + 1))
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
message='norve needs C++20 or later'

compile() {  # compile STD HEADER [FLAGS...]: the diagnostics in $work/out, the status returned
  local std="$1" header="$2"
  shift 2
  printf '#include <norve/%s>\nint main() { return 0; }\n' "$header" >"$work/use.cpp"
  "$cxx" -std="$std" -fsyntax-only "$@" "$work/use.cpp" >"$work/out" 2>&1
}

for std in c++17 gnu++17 c++14; do
  if compile "$std" norve.hpp "$@"; then
    fail "norve.hpp compiles with -std=$std"
  fi
  errors="$(grep -E '(error|fatal error):' "$work/out" || true)"
  if [ "$(grep -c . <<<"$errors")" -ne 1 ] || [[ "$errors" != *"$message"* ]]; then
    fail "norve.hpp with -std=$std does not stop at the one #error:"$'\n'"$(cat "$work/out")"
  fi
done

for path in "$headers"/*.hpp; do
  header="$(basename "$path")"
  if compile c++17 "$header" "$@"; then
    fail "$header compiles with -std=c++17"
  fi
  first="$(grep -m 1 -E '(error|fatal error):' "$work/out" || true)"
  [[ "$first" == *"$message"* ]] || fail "$header's first error under -std=c++17 is not ours: $first"
  # After it, only the missing include that ends the compilation.
  if grep -E '(error|fatal error):' "$work/out" | grep -v -e "$message" -e 'norve-needs-cxx20-or-later' >&2; then
    fail "$header under -std=c++17 goes on past the #error (above)"
  fi
  compile c++20 "$header" "$@" || fail "$header does not compile on its own with -std=c++20:"$'\n'"$(cat "$work/out")"
done

if [ "$failures" -ne 0 ]; then
  echo "language_level: $failures failures" >&2
  exit 1
fi
echo "language_level: below C++20 every header stops at \"$message\""
