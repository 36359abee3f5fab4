#!/usr/bin/env bash
# Fetches Debian's lwIP source package into third_party-src/ (git-ignored),
# where cmake/Lwip.cmake builds it with our own options. The machine's apt
# sources stay untouched: a private apt configuration with its own deb-src
# entry, lists and cache lives under third_party-src/apt/. apt checks the
# package against the signed Debian archive index, as for any install.
# Safe to run again: it does nothing once the sources are in place.
#
# lwip.sh --patched-copy SRC DEST: DEST/src becomes a copy of SRC/src (the
# fetched sources) with our patches, scripts/deps/lwip-patches/*.patch, applied
# in name order. The fetched tree stays pristine: several checkouts and build
# directories may share it. cmake/Lwip.cmake runs this at configure time and
# builds from DEST; it does nothing while DEST matches SRC and the patches.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${1:-}" = "--patched-copy" ]; then
  src="${2:?source directory}"
  dest="${3:?destination directory}"
  shopt -s nullglob
  patches=("$root"/scripts/deps/lwip-patches/*.patch)
  shopt -u nullglob
  want="$( (echo "$src"; cat "${patches[@]}" /dev/null) | sha256sum | cut -d' ' -f1)"
  if [ -f "$dest/patched.stamp" ] && [ "$(cat "$dest/patched.stamp")" = "$want" ]; then
    exit 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  cp -R "$src/src" "$dest/src"
  for p in "${patches[@]}"; do
    patch -d "$dest" -p1 --quiet --forward <"$p" || { echo "lwip.sh: $(basename "$p") does not apply" >&2; exit 1; }
  done
  echo "$want" >"$dest/patched.stamp"
  exit 0
fi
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

# The archive comes from the machine's own apt sources: the first enabled
# "deb" or "deb-src" entry for the bookworm suite, in the deb822 files under
# sources.list.d/ or in the one-line sources.list files.
suite=bookworm
mirror_from_deb822() {  # FILE...: URIs of stanzas with Suites containing $suite
  awk -v suite="$suite" '
    function flush() {
      if (types ~ /(^| )deb(-src)?( |$)/ && enabled != "no" && (" " suites " ") ~ (" " suite " ") && uris != "") {
        split(uris, u, " "); print u[1]; found = 1; exit
      }
      types = ""; suites = ""; uris = ""; enabled = ""
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    { key = $0; sub(/[[:space:]]*:.*/, "", key); key = tolower(key); val = $0; sub(/^[^:]*:[[:space:]]*/, "", val) }
    key == "types" { types = val } key == "suites" { suites = val } key == "uris" { uris = val }
    key == "enabled" { enabled = tolower(val) }
    END { if (!found) flush() }' "$@"
}
mirror_from_one_line() {  # FILE...: URI of a "deb[-src] [options] URI SUITE ..." line for $suite
  awk -v suite="$suite" '
    { sub(/#.*/, ""); gsub(/\[[^]]*\]/, "") }
    ($1 == "deb" || $1 == "deb-src") && $3 == suite { print $2; exit }' "$@"
}
mirror=""
shopt -s nullglob
deb822=(/etc/apt/sources.list.d/*.sources)
one_line=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
shopt -u nullglob
for f in "${deb822[@]}"; do
  [ -r "$f" ] && mirror="$(mirror_from_deb822 "$f")"
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  for f in "${one_line[@]}"; do
    [ -r "$f" ] && mirror="$(mirror_from_one_line "$f")"
    [ -n "$mirror" ] && break
  done
fi
if [ -z "$mirror" ]; then
  echo "lwip.sh: no apt source for the $suite suite in /etc/apt/sources.list or /etc/apt/sources.list.d/;" \
    "add the Debian archive you use there (or build with -DKIV_LWIP_SOURCE_DIR=<unpacked lwip source>)" >&2
  exit 1
fi

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc"
cat >"$apt_dir/etc/lwip.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: $suite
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
(cd "$work" && apt-get "${opts[@]}" -qq source "lwip/$suite")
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
