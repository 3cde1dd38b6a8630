#!/usr/bin/env bash
# Sets up the machine, builds uaferry and runs every test twice: once in an optimised
# build (gcc) and once under AddressSanitizer + UndefinedBehaviorSanitizer (clang), then
# the fuzz harnesses briefly. Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_start=$SECONDS
timings=()
# Records how long the phase that just ended took, for the summary at the end.
phase_done() {
  timings+=("$(printf '%-24s %4d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}

bash scripts/setup.sh
phase_done "setup"

# With ccache (installed by setup.sh) a second run compiles only what changed. Paths below
# the clone are hashed relative to it, so another clone reuses the optimised tree's objects
# (not the sanitizer tree's: its precompiled header records the clone's paths).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=$(nproc 2>/dev/null || echo 2)
# Most tests spend their time waiting on brokers, servers and the service's own pauses,
# so run more of them at once than there are cores: five per core still leaves a quarter
# of the CPU idle in either suite.
test_jobs=$((jobs * 5))

# The library and the programs are compiled eight sources to a unit (UAFERRY_UNITY), which
# halves the library's compile. A new tree is generated for Ninja where it is installed
# (both trees built 5-7 % faster than with make); a tree configured before keeps its
# generator.
configure() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${generator[@]}" -DUAFERRY_BENCH=OFF -DUAFERRY_UNITY=ON "$@" >/dev/null
}
run_tests() {
  ctest --test-dir "$1" -j "$test_jobs" --timeout 900 --output-on-failure
}

echo "== optimised build"
# Line tables only, as in the sanitizer tree: stack traces keep their lines, the objects
# build a third faster. (The package strips them either way.)
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
phase_done "optimised build"

echo "== optimised tests"
run_tests build
phase_done "optimised tests"

echo "== sanitizer build (clang, ASan + UBSan)"
# Built with clang, which also builds the fuzz harnesses there; a tree an earlier version
# configured with another compiler is set up afresh.
if [ -f build-san/CMakeCache.txt ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-san/CMakeCache.txt; then
  rm -rf build-san
fi
configure build-san -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-san -j "$jobs"
phase_done "sanitizer build"

echo "== sanitizer tests"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=66"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
if ! command -v llvm-symbolizer >/dev/null 2>&1 && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
run_tests build-san
phase_done "sanitizer tests"

echo "== fuzzers (short run)"
bash scripts/fuzz.sh --seconds 5
phase_done "fuzzers"

echo "== time per phase"
printf '%s\n' "${timings[@]}"
printf '%-24s %4d s\n' "total" $((SECONDS - started))
