#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh            -> build/        (RelWithDebInfo)
#   scripts/build.sh asan       -> build-asan/   (AddressSanitizer + UBSan)
#   scripts/build.sh tsan       -> build-tsan/   (ThreadSanitizer)
#   scripts/build.sh fuzz       -> build-fuzz/   (clang, libFuzzer targets)
# KIV_BENCH=OFF leaves the benchmarks out of the default flavour.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-default}"
jobs="${KIV_JOBS:-$(nproc)}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# Our own builds treat warnings as errors; the CMake default leaves them warnings.
# Sanitizer and fuzz flavours compile at -O1 with line tables only: enough
# for symbolized reports, and about half the compile time of -O2 -g.
# KIV_DEBUG_INFO=lines does the same for the default flavour's debug info
# (scripts/test.sh sets it); unset, the default flavour keeps full -g.
lines=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
default_debug=()
if [ "${KIV_DEBUG_INFO:-}" = lines ]; then
  default_debug=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
case "$flavour" in
  default) dir=build; opts=(-DKIV_WERROR=ON -DKIV_BENCH="${KIV_BENCH:-ON}" "${default_debug[@]}") ;;
  asan) dir=build-asan; opts=(-DKIV_WERROR=ON -DKIV_SANITIZE=address,undefined -DKIV_BENCH=OFF "${lines[@]}") ;;
  tsan) dir=build-tsan; opts=(-DKIV_WERROR=ON -DKIV_SANITIZE=thread -DKIV_BENCH=OFF "${lines[@]}") ;;
  fuzz) dir=build-fuzz; opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DKIV_BENCH=OFF -DKIV_WERROR=OFF "${lines[@]}") ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/$dir" "${gen[@]}" "${opts[@]}" >/dev/null
shift || true
targets=()
# The fuzz flavour exists for the fuzz_* executables alone; the rest of the
# tree would only be built a fourth time for nothing.
if [ "$flavour" = fuzz ] && [ $# -eq 0 ] && [ -f "$root/$dir/build.ninja" ]; then
  while read -r t; do targets+=(--target "$t"); done < <(
    ninja -C "$root/$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
fi
cmake --build "$root/$dir" -j "$jobs" "${targets[@]}" "$@"
