#!/usr/bin/env bash
# Sets up the machine, builds uaferry and runs every test twice: once in an optimised
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer. Any failing test
# or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
phase_start=$SECONDS
timings=()
# Records how long the phase that just ended took, for the summary at the end.
phase_done() {
  timings+=("$(printf '%-28s %4d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}

bash scripts/setup.sh
phase_done "setup"

# With ccache (installed by setup.sh) a second run, or a fresh clone in another folder,
# compiles only what changed: paths below the clone are hashed relative to it.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

jobs=$(nproc 2>/dev/null || echo 2)
# Most tests spend their time waiting on brokers, servers and the service's own pauses,
# so run more of them at once than there are cores.
test_jobs=$((jobs * 3))

run_suite() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  phase_done "$type build"
  ctest --test-dir "$dir" -j "$test_jobs" --timeout 900 --output-on-failure
  phase_done "$type tests"
}

echo "== optimised build"
run_suite build RelWithDebInfo -DUAFERRY_BENCH=OFF

echo "== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=66"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
run_suite build-san Sanitize -DUAFERRY_BENCH=OFF

echo "== fuzzers (short run)"
bash scripts/fuzz.sh --seconds 5
phase_done "fuzzers"

echo "== time per phase"
printf '%s\n' "${timings[@]}"
printf '%-28s %4d s\n' "total" $((SECONDS - started))
