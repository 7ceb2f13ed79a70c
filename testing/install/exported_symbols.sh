#!/usr/bin/env bash
# The shared library exports its public interface and nothing else: every dynamic symbol it
# defines lives in namespace norve (functions, their classes' members, vtables and type
# information). The instantiations of libstdc++'s templates that its code makes stay local
# (cmake/libnorve.map), so that they are no part of its ABI. The main calls of the interface must
# be among the exports. Given the public
# headers too, it checks that each declares its part of namespace norve inside the exported region
# (NORVE_API_BEGIN ... NORVE_API_END), so that what a header gains is exported with it.
#
# Usage: testing/install/exported_symbols.sh LIBRARY [HEADER-DIR]
set -euo pipefail
library="${1:?usage: exported_symbols.sh LIBRARY [HEADER-DIR]}"
headers="${2:-}"
failures=0
fail() {
  echo "exported_symbols: FAIL: $*" >&2
  failures=$((failures + 1))
}

symbols="$(nm -D --defined-only "$library" | awk 'NF >= 3 { print $NF }' | sort -u)"
[ -n "$symbols" ] || fail "$library defines no dynamic symbols"

# A symbol's scope from its mangled name: past the special-name prefixes (vtable, typeinfo,
# typeinfo name, VTT, thread-local wrappers, guard variables) and the encoding of the function
# that a local static lies in, to the first namespace of the name.
scope() {
  sed -E 's/^_Z(T[VISTHW]|GV)?Z?N?[rVKRO]*//' <<<"$1"
}
ours=0
while read -r symbol; do
  [ -n "$symbol" ] || continue
  if [[ "$symbol" != _Z* ]]; then
    fail "exports $symbol, which is not a C++ name of norve"
    continue
  fi
  case "$(scope "$symbol")" in
    5norve*) ours=$((ours + 1)) ;;
    *) fail "exports $(c++filt "$symbol") ($symbol), outside namespace norve" ;;
  esac
done <<<"$symbols"

demangled="$(c++filt <<<"$symbols")"
for name in "norve::NewClient(" "norve::Client::Assert" "norve::Client::Skeptic(" \
  "norve::GenerateSigner()" "norve::LoadSigner(" "norve::Assertion::Validate() const" \
  "norve::NewAssertion(" "norve::FromJSON(" "norve::Error::Wrap("; do
  [[ "$demangled" == *"$name"* ]] || fail "does not export $name"
done

if [ -n "$headers" ]; then
  for header in "$headers"/*.hpp; do
    grep -qE '^namespace norve\b' "$header" || continue
    awk '
      /^NORVE_API_BEGIN$/ { if (open) bad = 1; open = 1; next }
      /^NORVE_API_END$/ { if (!open) bad = 1; open = 0; next }
      /^namespace norve([ {:]|$)/ && !open { bad = 1 }
      END { exit bad || open }
    ' "$header" || fail "$(basename "$header") declares namespace norve outside NORVE_API_BEGIN ... NORVE_API_END"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "exported_symbols: $failures failures in $library" >&2
  exit 1
fi
echo "exported_symbols: $library exports $ours symbols of norve, nothing else"
