#!/usr/bin/env bash
# Checks the naming style of every C++ file of ours with clang-tidy
# (.clang-tidy at the root), using the compile commands of a configured build
# (default: build/), in the given top folders (default: all of ours).
# Exits non-zero when any name breaks the style.
#   scripts/lint.sh [build-dir [folder...]]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
folders="src|tools|tests|bench"
[ $# -gt 0 ] && folders="$(IFS='|'; echo "$*")"
jobs="${KIV_JOBS:-$(nproc)}"
[ -f "$dir/compile_commands.json" ] || { echo "no $dir/compile_commands.json; run scripts/build.sh first" >&2; exit 1; }
command -v run-clang-tidy >/dev/null || { echo "run-clang-tidy not found (Debian package clang-tidy)" >&2; exit 1; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Our sources only: the lwIP copy and generated files are not ours to name.
if ! run-clang-tidy -p "$dir" -j "$jobs" -quiet "^$root/($folders)/.*\.cpp\$" >"$log" 2>&1; then
  grep -E 'error:|warning:' "$log" | sort -u
  echo "naming: names above break the style in .clang-tidy (see CONTRIBUTING.md)" >&2
  exit 1
fi
echo "naming: every name follows the style"
