#!/usr/bin/env bash
# The browser tests drive Debian's Chromium through playwright-core from npm.
# playwright-core never downloads a browser of its own; node_modules is git-ignored.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/tests/webui/browser"
if ! command -v npm >/dev/null 2>&1; then
  echo "webui deps: npm not found; browser tests will be skipped" >&2
  exit 0
fi
if [ -f "$dir/node_modules/playwright-core/package.json" ]; then
  exit 0
fi
cd "$dir"
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi
