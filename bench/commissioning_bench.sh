#!/usr/bin/env bash
# Commissioning benchmark: uaferry-browse and `uaferry -T` against a simulation server with
# N variables (default 100,000 Double variables in one folder, --bulk), R runs each. Prints
# one table row per run and step: wall time, requests sent (as the programs count them),
# channels. Everything on 127.0.0.1; the server is stopped by its PID.
#
#   bash bench/commissioning_bench.sh BUILD_DIR [VARIABLES] [RUNS]
set -euo pipefail
build=${1:?usage: commissioning_bench.sh BUILD_DIR [VARIABLES] [RUNS]}
count=${2:-100000}
runs=${3:-3}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/uaferry-sim" --quiet --port 0 --bulk "$count" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do
  grep -q LISTENING "$work/sim.out" && break
  sleep 0.2
done
port=$(awk '/LISTENING/ {print $2}' "$work/sim.out")
[ -n "$port" ] || { echo "the simulation server did not start" >&2; exit 1; }

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# wall ms: the whole program; -T also prints what -t prints (every topic), its server part
# alone is "server ms".
echo "| step | variables | run | wall ms | server ms | requests | channels |"
echo "|------|-----------|-----|---------|-----------|----------|----------|"
for run in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  "$build/tools/uaferry-browse" -o "$work/browsed.json" "opc.tcp://127.0.0.1:$port" 2>"$work/browse.err"
  took=$(ms "$start")
  requests=$(awk '/^requests:/ {gsub(",", ""); print $2 + $4}' "$work/browse.err")
  channels=$(awk -F'channels written: ' '/channels written/ {split($2, a, ","); print a[1]}' "$work/browse.err")
  echo "| browse | $count | $run | $took | - | $requests | $channels |"

  start=$(date +%s%N)
  status=0
  "$build/uaferry" -T -c "$work/browsed.json" >"$work/check.out" 2>&1 || status=$?
  took=$(ms "$start")
  [ "$status" -eq 0 ] || { echo "uaferry -T failed ($status):" >&2; tail -5 "$work/check.out" >&2; exit 1; }
  requests=$(sed -n 's/.* in \([0-9]*\) requests.*/\1/p' "$work/check.out" | head -1)
  checked=$(sed -n 's/.*: \([0-9]*\) channels checked.*/\1/p' "$work/check.out" | head -1)
  server=$(sed -n 's/.* requests, \([0-9]*\) ms.*/\1/p' "$work/check.out" | head -1)
  echo "| -T | $count | $run | $took | $server | $requests | $checked |"
done
