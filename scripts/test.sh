#!/usr/bin/env bash
# Runs the whole test suite: the normal build with every test and the naming
# check, the unit and session tests again under AddressSanitizer+UBSan and
# ThreadSanitizer, and each fuzz target for a few seconds. Every stage runs
# even when an earlier one failed, so one broken test hides no sanitizer
# report; the exit status is non-zero when any stage failed. After each test
# stage, processes the tests started that are still running are listed,
# killed, and fail the run. Each stage reports its wall and CPU time; while
# tests run, the next build (or the naming check) runs at low priority.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${KIV_JOBS:-$(nproc)}"
failed=()

stage() {  # stage NAME COMMAND...
  local name="$1"
  shift
  echo "== $name"
  local t0=$EPOCHREALTIME c0 rc=0
  c0="$(children_cpu)"
  "$@" || rc=$?
  echo "== $name: $(awk -v a="$t0" -v b="$EPOCHREALTIME" -v c="$c0" -v d="$(children_cpu)" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { w = b - a; printf "%d:%02d wall, %d s CPU", w / 60, w % 60, (d - c) / hz }')"
  if [ $rc -ne 0 ]; then
    echo "== $name: FAILED"
    failed+=("$name")
    return 1
  fi
}

children_cpu() {  # user+sys clock ticks of this shell's children that have ended
  local s
  s="$(cat /proc/$$/stat)"
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  echo $((${14} + ${15}))
}

# A test stage mostly waits (on timeouts, sockets, child processes): the next
# build, or the naming check, runs meanwhile in the background at the lowest
# CPU priority, so the tests keep the cores whenever they want them.
# KIV_OVERLAP=0 runs every stage after the one before.
declare -A bg_pid bg_log
background() {  # background NAME COMMAND...: starts it; `stage NAME finish NAME` ends it
  local log
  log="$(mktemp /tmp/kiv-stage.XXXXXX)"
  if [ "${KIV_OVERLAP:-1}" = 0 ]; then
    bg_log[$1]="$log"
    bg_pid[$1]=""
    printf '%q ' "${@:2}" >"$log.cmd"
    return
  fi
  nice -n 19 "${@:2}" >"$log" 2>&1 &
  bg_pid[$1]=$!
  bg_log[$1]="$log"
}

finish() {  # finish NAME: waits for what background NAME started, prints its output
  local rc=0 log="${bg_log[$1]}"
  if [ -z "${bg_pid[$1]}" ]; then
    eval "$(cat "$log.cmd")" >"$log" 2>&1 || rc=$?
    rm -f "$log.cmd"
  else
    wait "${bg_pid[$1]}" || rc=$?
  fi
  cat "$log"
  rm -f "$log"
  return $rc
}

in_dir() {  # in_dir DIR COMMAND...
  (cd "$1" && shift && "$@")
}

# Every process the tests start inherits this mark, unless a test gives it a
# clean environment; those run the build's own programs, found by path.
export KIV_TEST_RUN="kiv-test-$$-$(date +%s%N)"

started_ticks() {  # started_ticks PID: start time in clock ticks after boot
  local s
  s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  s="${s##*) }"
  # shellcheck disable=SC2086
  set -- $s
  echo "${20}"
}
run_started="$(started_ticks $$)"

descends_from_us() {  # descends_from_us PID
  local p="$1" s
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    [ "$p" = $$ ] && return 0
    s="$(cat "/proc/$p/stat" 2>/dev/null)" || return 1
    s="${s##*) }"
    # shellcheck disable=SC2086
    set -- $s
    p="$2"
  done
  return 1
}

leftovers() {  # PIDs started during this run, still running, not ours to wait for
  local d pid exe t
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    t="$(started_ticks "$pid")" || continue
    [ "$t" -ge "$run_started" ] || continue
    exe="$(readlink "$d/exe" 2>/dev/null)" || continue
    if [[ "$exe" == "$root"/build*/* ]] ||
      grep -qzxF "KIV_TEST_RUN=$KIV_TEST_RUN" "$d/environ" 2>/dev/null; then
      descends_from_us "$pid" || echo "$pid"
    fi
  done
}

no_leftovers() {  # fails, after listing and killing them, when tests left processes running
  local pids
  sleep 1  # what was told to stop at the very end gets a moment to do so
  mapfile -t pids < <(leftovers)
  [ ${#pids[@]} -eq 0 ] && return 0
  echo "processes started by the tests are still running:"
  ps -o pid=,etime=,args= -p "$(IFS=,; echo "${pids[*]}")" | cut -c1-200
  kill -KILL "${pids[@]}" 2>/dev/null
  return 1
}

# The Debian package: built from the default build, unpacked into an empty
# root and compared with the files it must hold; `cmake --install` into an
# empty prefix gives the same files, and kiv-lab only as its own component.
package_check() {
  local tmp deb rc=0
  tmp="$(mktemp -d /tmp/kiv-package.XXXXXX)"
  (cd build && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log"
    rm -rf "$tmp"
    return 1
  }
  deb="$(ls "$tmp"/out/kiv-client_*.deb 2>/dev/null | head -n1)"
  local want=(./usr/bin/kiv-client ./usr/share/bash-completion/completions/kiv-client
    ./usr/share/man/man1/kiv-client.1.gz)
  if [ -z "$deb" ]; then
    echo "cpack made no kiv-client_*.deb:"
    ls "$tmp/out"
    rc=1
  else
    echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -x "$deb" "$tmp/root"
    diff <(printf '%s\n' "${want[@]}") <(cd "$tmp/root" && find . ! -type d | sort) || rc=1
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "Depends lacks the shared libraries' packages"; rc=1; }
    "$tmp/root/usr/bin/kiv-client" --version || rc=1
    gzip -dc "$tmp/root/usr/share/man/man1/kiv-client.1.gz" | grep -q '^\.SH "EXIT STATUS"' || rc=1
  fi
  cmake --install build --prefix "$tmp/prefix" >/dev/null || rc=1
  diff <(printf '%s\n' "${want[@]}" | sed 's|^\./usr|.|') <(cd "$tmp/prefix" && find . ! -type d | sort) || rc=1
  cmake --install build --prefix "$tmp/lab" --component kiv-lab >/dev/null || rc=1
  diff <(echo ./bin/kiv-lab) <(cd "$tmp/lab" && find . ! -type d | sort) || rc=1
  rm -rf "$tmp"
  return $rc
}

# Line tables are all a failing test's report needs; full debug info would
# nearly double the compile time.
export KIV_DEBUG_INFO="${KIV_DEBUG_INFO:-lines}"

asan="AddressSanitizer + UndefinedBehaviorSanitizer"
tsan="ThreadSanitizer"

# Benchmarks are not run here; they are left out of this build.
if stage "build" env KIV_BENCH="${KIV_BENCH:-OFF}" scripts/build.sh default; then
  # The program and the lab; the tests' own files, the slowest to parse,
  # are checked by scripts/lint.sh without arguments.
  background "naming style (clang-tidy)" scripts/lint.sh build src tools
  stage "tests" in_dir build ctest --output-on-failure -j "$jobs" --timeout 600
  stage "no processes left (tests)" no_leftovers
  stage "package" package_check
  stage "naming style (clang-tidy)" finish "naming style (clang-tidy)"
fi

stage "build ($asan)" scripts/build.sh asan --target kiv_sanitized_tests kiv-client
asan_built=$?
background "build ($tsan)" scripts/build.sh tsan --target kiv_concurrency_tests
if [ $asan_built -eq 0 ]; then
  stage "tests ($asan)" in_dir build-asan ctest --output-on-failure -j "$jobs" -L 'unit|sanitize' --timeout 600
  stage "no processes left ($asan)" no_leftovers
fi

stage "build ($tsan)" finish "build ($tsan)"
tsan_built=$?
fuzz=0
if command -v clang++ >/dev/null; then
  fuzz=1
  background "build (fuzz)" scripts/build.sh fuzz
fi
if [ $tsan_built -eq 0 ]; then
  stage "tests ($tsan)" in_dir build-tsan env TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" \
    ctest --output-on-failure -j "$jobs" -L 'concurrency' --timeout 600 --no-tests=ignore
  stage "no processes left ($tsan)" no_leftovers
fi

if [ $fuzz -eq 1 ] && stage "build (fuzz)" finish "build (fuzz)"; then
  stage "fuzz (short runs)" scripts/fuzz.sh "${KIV_FUZZ_SECONDS:-10}"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED stages:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "== all stages passed"
