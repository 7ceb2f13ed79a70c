# Sourced by the scripts: install_packages PKG... installs, from Debian's archive, those of the
# packages that are not installed yet (as root, or through sudo). Fast when all are there.
# Recommended packages are left out, so the lists name everything the scripts use.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: run this script as root, or install them: apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  # A package installed for the tests (nginx) would start its service on install: where no
  # policy says otherwise, services are kept from starting for the install's length.
  local policy=/usr/sbin/policy-rc.d made=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null &&
      "${sudo[@]}" chmod 755 "$policy" && made=1
  fi
  # Progress lines go to /dev/null; apt's errors go to standard error and stop the script.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if ((made)); then "${sudo[@]}" rm -f "$policy"; fi
  return "$status"
}
