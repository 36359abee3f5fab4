#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds (default 60)
# under ASan+UBSan, each with its seed corpus from fuzz/<subsystem>/corpus/<target>/.
# Each target is one process on one core; KIV_JOBS of them (default: one per
# core) run at once, and the reports are printed in the targets' order.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
jobs="${KIV_JOBS:-$(nproc)}"
bin="$root/build-fuzz/bin"
[ -d "$bin" ] || { echo "no fuzz build; run scripts/build.sh fuzz" >&2; exit 1; }
shopt -s nullglob
targets=("$bin"/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz_* targets in $bin; run scripts/build.sh fuzz" >&2; exit 1; }

run_one() {  # run_one TARGET: fuzzes it; its report goes to build-fuzz/corpus/<name>.result
  local f="$1" name work seeds=() d runs
  name="$(basename "$f")"
  work="$root/build-fuzz/corpus/$name"
  mkdir -p "$work"
  for d in "$root"/fuzz/*/corpus/"${name#fuzz_}"; do seeds+=("$d"); done
  if "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work-" \
      "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: ok, $runs executions" >"$work.result"
  else
    { echo "fuzz $name: FAILED"; tail -40 "$work.log"; } >"$work.result"
    return 1
  fi
}

for f in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$root/build-fuzz/corpus/$(basename "$f").result"
  run_one "$f" &
done
wait
status=0
for f in "${targets[@]}"; do
  result="$root/build-fuzz/corpus/$(basename "$f").result"
  if [ -f "$result" ]; then cat "$result"; else echo "fuzz $(basename "$f"): FAILED, no report"; fi
  grep -q '^fuzz [^ ]*: ok,' "$result" 2>/dev/null || status=1
done
exit $status
