#!/usr/bin/env bash
# Builds the program and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" default >/dev/null
exec "$root/build/bin/kiv-client" "$@"
