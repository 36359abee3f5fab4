#!/usr/bin/env bash
# Fetches Debian's lwIP source package into third_party-src/ (git-ignored),
# where cmake/Lwip.cmake builds it with our own options. The machine's apt
# sources stay untouched: a private apt configuration with its own deb-src
# entry, lists and cache lives under third_party-src/apt/. apt checks the
# package against the signed Debian archive index, as for any install.
# Safe to run again: it does nothing once the sources are in place.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$root/third_party-src"
stamp="$dest/lwip.fetched"
# The static build compiles only upstream's core; this is how we recognise it.
if [ -f "$stamp" ] && [ -f "$(cat "$stamp")/src/core/tcp.c" ]; then
  exit 0
fi

exec 8>/tmp/kiv-lwip-fetch.lock
flock 8
if [ -f "$stamp" ] && [ -f "$(cat "$stamp")/src/core/tcp.c" ]; then
  exit 0
fi

# The same mirror as the machine's own Debian entries; deb.debian.org otherwise.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  mirror="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f")"
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror="$(awk '$1 == "deb" && $0 ~ /bookworm/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:.*\/debian\/?$/) { print $i; exit } }' /etc/apt/sources.list)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc"
cat >"$apt_dir/etc/lwip.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
: >"$apt_dir/etc/sources.list"
opts=(
  -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/etc"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
)
echo "lwip.sh: fetching the lwip source package from $mirror"
work="$dest/lwip-download"
rm -rf "$work"
mkdir -p "$work"
# apt downloads as its unprivileged _apt user when that user may write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work"
fi
apt-get "${opts[@]}" -qq update
(cd "$work" && apt-get "${opts[@]}" -qq source lwip/bookworm)
src_dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)"
if [ -z "$src_dir" ] || [ ! -f "$src_dir/src/core/tcp.c" ]; then
  echo "lwip.sh: the source package did not unpack as expected" >&2
  exit 1
fi
final="$dest/$(basename "$src_dir")"
rm -rf "$final"
mv "$src_dir" "$final"
rm -rf "$work"
echo "$final" >"$stamp"
echo "lwip.sh: lwIP sources in $final"
