#!/usr/bin/env bash
# Builds uaferry, the simulation server and the chaos program in an optimised (Release)
# build (the folder build-bench, shared with scripts/bench.sh) and runs the chaos run:
# the real service against a local mosquitto and two simulation servers while each of
# them is stopped and started again over and over. Tables on standard output, progress
# on standard error; the exit status is 0 when the service survived every restart.
#
#   scripts/chaos.sh                      20 restarts of each peer (about 20 minutes)
#   scripts/chaos.sh --restarts 5         5 of each
#   scripts/chaos.sh --minutes 60         restart peers for an hour
#   scripts/chaos.sh --seed 7             another repeatable sequence of pauses
#
# Arguments are handed to chaos_run (see `chaos_run --help`). Everything runs on
# 127.0.0.1; every process started is stopped by PID, also after Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

dir=build-bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DUAFERRY_BENCH=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target uaferry uaferry-sim chaos_run

exec "$dir/bench/chaos_run" "$@"
