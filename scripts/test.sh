#!/usr/bin/env bash
# Runs the whole test suite: the normal build with every test, the unit and
# session tests again under AddressSanitizer+UBSan and ThreadSanitizer, and
# each fuzz target for a few seconds. Every stage runs even when an earlier
# one failed, so one broken test hides no sanitizer report; the exit status
# is non-zero when any stage failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KIV_JOBS:-$(nproc)}"
failed=()

stage() {  # stage NAME COMMAND...
  local name="$1"
  shift
  echo "== $name"
  if ! "$@"; then
    echo "== $name: FAILED"
    failed+=("$name")
    return 1
  fi
}

in_dir() {  # in_dir DIR COMMAND...
  (cd "$1" && shift && "$@")
}

if stage "build" scripts/build.sh default; then
  stage "tests" in_dir build ctest --output-on-failure -j "$jobs" --timeout 600
fi

if stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)" scripts/build.sh asan --target kiv_sanitized_tests kiv-client; then
  stage "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" \
    in_dir build-asan ctest --output-on-failure -j "$jobs" -L 'unit|sanitize' --timeout 600
fi

if stage "build (ThreadSanitizer)" scripts/build.sh tsan --target kiv_sanitized_tests kiv-client; then
  stage "tests (ThreadSanitizer)" in_dir build-tsan env TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" \
    ctest --output-on-failure -j "$jobs" -L 'concurrency' --timeout 600 --no-tests=ignore
fi

if command -v clang++ >/dev/null; then
  if stage "build (fuzz)" scripts/build.sh fuzz; then
    stage "fuzz (short runs)" scripts/fuzz.sh "${KIV_FUZZ_SECONDS:-10}"
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED stages:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "== all stages passed"
