#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds (default 60)
# under ASan+UBSan, each with its seed corpus from fuzz/<subsystem>/corpus/<target>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
bin="$root/build-fuzz/bin"
[ -d "$bin" ] || { echo "no fuzz build; run scripts/build.sh fuzz" >&2; exit 1; }
status=0
shopt -s nullglob
targets=("$bin"/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz_* targets in $bin; run scripts/build.sh fuzz" >&2; exit 1; }
for f in "${targets[@]}"; do
  name="$(basename "$f")"
  work="$root/build-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  for d in "$root"/fuzz/*/corpus/"${name#fuzz_}"; do seeds+=("$d"); done
  if "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work-" \
      "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: ok, $runs executions"
  else
    echo "fuzz $name: FAILED"; tail -40 "$work.log"; status=1
  fi
done
exit $status
