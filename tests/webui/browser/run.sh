#!/usr/bin/env bash
# Runs the page tests in Debian's headless Chromium, or skips (exit 77) with
# the reason when something they need is missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
chromium="${KIV_CHROMIUM:-/usr/bin/chromium}"
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed; the browser tests need Node.js" >&2
  exit 77
fi
if [ ! -x "$chromium" ]; then
  echo "SKIPPED: $chromium not found; install Debian's chromium package" >&2
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "SKIPPED: playwright-core is not installed; run scripts/install-deps.sh" >&2
  exit 77
fi
if [ -z "${KIV_WEBUI_BRIDGE:-}" ] || [ ! -x "$KIV_WEBUI_BRIDGE" ]; then
  echo "FAILED: KIV_WEBUI_BRIDGE does not name the built webui_bridge program" >&2
  exit 1
fi
export KIV_CHROMIUM="$chromium"
exec node --test-reporter=tap "$here/page_test.js"
