#!/usr/bin/env bash
# Runs the whole test suite: the normal build with every test, the unit and
# session tests again under AddressSanitizer+UBSan and ThreadSanitizer, and
# each fuzz target for a few seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KIV_JOBS:-$(nproc)}"

echo "== build"
scripts/build.sh default
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan
(cd build-asan && ctest --output-on-failure -j "$jobs" -L 'unit|sanitize' --timeout 600)

echo "== ThreadSanitizer"
scripts/build.sh tsan
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L 'concurrency' --timeout 600 --no-tests=ignore)

if command -v clang++ >/dev/null; then
  echo "== fuzz (short runs)"
  scripts/build.sh fuzz
  scripts/fuzz.sh "${KIV_FUZZ_SECONDS:-10}"
fi
