#!/usr/bin/env bash
# The demo in Debian's headless Chromium: `kiv-lab up` and `kiv-client serve
# --discover` inside a network namespace of this test's own, so the bridge,
# which listens on every interface, is reachable from nowhere else. Skips
# (exit 77) with the reason when something it needs is missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
modules="$here/../../webui/browser/node_modules"
chromium="${KIV_CHROMIUM:-/usr/bin/chromium}"
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed; the browser tests need Node.js" >&2
  exit 77
fi
if [ ! -x "$chromium" ]; then
  echo "SKIPPED: $chromium not found; install Debian's chromium package" >&2
  exit 77
fi
if [ ! -f "$modules/playwright-core/package.json" ]; then
  echo "SKIPPED: playwright-core is not installed; run scripts/install-deps.sh" >&2
  exit 77
fi
for b in kiv-lab kiv-client; do
  if [ ! -x "${KIV_BIN_DIR:-}/$b" ]; then
    echo "FAILED: KIV_BIN_DIR does not hold the built $b" >&2
    exit 1
  fi
done
if ! unshare -rn true 2>/dev/null; then
  echo "SKIPPED: no unprivileged network namespace for the demo's servers" >&2
  exit 77
fi
export KIV_CHROMIUM="$chromium" NODE_PATH="$modules"
exec unshare -rn -- bash -c 'ip link set lo up && exec node --test-reporter=tap "$0"' "$here/demo_test.js"
