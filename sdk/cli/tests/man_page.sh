#!/usr/bin/env bash
# norve(1) against the linters and against the command: groff -ww and mandoc -T lint say nothing,
# no line is wider than 80 columns at MANWIDTH=80, it has the sections man-pages(7) asks for,
# and it names every option and subcommand that the command's own --help lists.
# Usage: man_page.sh NORVE PAGE
set -euo pipefail
norve=$1 page=$2
status=0
fail() {
  echo "man_page: $*" >&2
  status=1
}

for tool in groff mandoc man; do
  command -v "$tool" >/dev/null || { echo "man_page: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed"
[[ -z $out ]] || fail "groff -ww: $out"
out=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint: $out"
[[ -z $out ]] || fail "mandoc -T lint: $out"

rendered=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>&1)
wide=$(awk 'length($0) > 80 { print length($0) ": " $0 }' <<<"$rendered")
[[ -z $wide ]] || fail "lines over 80 columns at MANWIDTH=80:"$'\n'"$wide"

for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES \
  "SEE ALSO"; do
  grep -q "^\.SH \"\?$section\"\?$" "$page" || fail "no $section section"
done

# The page's source with roff's \- as the plain hyphen it prints.
source=$(sed 's/\\-/-/g' "$page")
subcommands=$("$norve" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[[ -n $subcommands ]] || fail "no subcommands in norve --help"
for sub in $subcommands; do
  grep -q "^\.SS \"norve $sub\"$" "$page" || fail "no section for norve $sub"
  for option in $("$norve" "$sub" --help | grep -oE '(^|[ ,])--[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    [[ $option == --help ]] && continue
    grep -qe "$option" <<<"$source" || fail "norve $sub $option is not in the page"
  done
  for variable in NORVE_SERVER NORVE_KEY_FILE XDG_CONFIG_HOME TERM; do
    if "$norve" "$sub" --help | grep -q "^  $variable "; then
      grep -q "^\.B.* $variable\( \|$\)\|^\.B $variable$\|^\.BR $variable " "$page" ||
        fail "norve $sub reads $variable, which ENVIRONMENT does not list"
    fi
  done
done
for code in 0 1 2 3 4; do
  grep -A1 '^\.SH EXIT STATUS' -A40 "$page" | grep -q "^\.B $code$" || fail "exit status $code is not described"
done
exit $status
