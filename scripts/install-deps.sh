#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
# Package names live in scripts/deps/*.txt, one per line, grouped by subsystem.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Several builds may ask at once; apt and dpkg take one at a time.
exec 9>/tmp/kiv-install-deps.lock
flock 9

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Extra steps some subsystems need (fetching sources, npm packages, ...).
for step in "$here"/deps/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
