#!/usr/bin/env bash
# Builds uaferry, the simulation server and the benchmark programs in an optimised
# (Release) build and runs the benchmarks, printing their tables on standard output
# (progress goes to standard error).
#
#   scripts/bench.sh                      every benchmark, every figure, 3 runs each
#   scripts/bench.sh --figure 1 --runs 5  only the service benchmark, only figure 1
#
# Arguments are handed to service_bench (see `service_bench --help`); when any are
# given, the other benchmark programs are skipped. The whole default run takes about
# 12 minutes on two cores. Everything runs on 127.0.0.1; every process started is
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

for name in "${benches[@]}"; do
  [ "$name" = service_bench ] && continue
  [ $# -gt 0 ] && continue
  echo "== $name"
  "$dir/bench/$name"
done

echo "== service_bench $*"
"$dir/bench/service_bench" "$@"
