#!/usr/bin/env bash
# Builds uaferry, the simulation server and the benchmark programs in an optimised
# (Release) build and runs the benchmarks, printing their tables on standard output
# (progress goes to standard error).
#
#   scripts/bench.sh                      every benchmark, every figure, 3 runs each
#   scripts/bench.sh --figure 1 --runs 5  one figure (1-5 of service_bench, 6-10 of modes_bench)
#
# Arguments are handed to service_bench (figures 1-5) or modes_bench (figures 6-10, see
# `modes_bench --help`); when any are given, the other benchmark programs are skipped. The
# whole default run takes about 45 minutes on two cores. The chaos run has a script of
# its own (scripts/chaos.sh). Everything runs on 127.0.0.1; every process started is
# stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

dir=build-bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DUAFERRY_BENCH=ON >/dev/null

benches=()
for src in bench/*.cpp; do benches+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$jobs" --target uaferry uaferry-sim "${benches[@]}"

# Figures 6 to 10 belong to modes_bench; anything else goes to service_bench.
modes_figures=0
prev=""
for arg in "$@"; do
  if [ "$prev" = --figure ] && [ "$arg" -ge 6 ] 2>/dev/null; then modes_figures=1; fi
  prev=$arg
done

for name in "${benches[@]}"; do
  case "$name" in service_bench|modes_bench|chaos_run) continue ;; esac
  [ $# -gt 0 ] && continue
  echo "== $name"
  "$dir/bench/$name"
done

if [ $# -eq 0 ] || [ "$modes_figures" -eq 0 ]; then
  echo "== service_bench $*"
  "$dir/bench/service_bench" "$@"
fi
if [ $# -eq 0 ] || [ "$modes_figures" -eq 1 ]; then
  echo "== modes_bench $*"
  "$dir/bench/modes_bench" "$@"
fi
