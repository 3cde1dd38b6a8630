#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ in the clang sanitizer tree (the test command's
# second tree, so after it only the harnesses themselves are new) and runs them, each on a
# scratch copy of its seed corpus in fuzz/corpus/NAME (the committed corpus only grows with
# --merge).
#
#   scripts/fuzz.sh                          every harness for 5 s (the test command's step)
#   scripts/fuzz.sh --seconds 600 config_fuzz
#   scripts/fuzz.sh --runs 10000000 --jobs 2 command_fuzz
#   scripts/fuzz.sh --seconds 60 value_text_fuzz -- -max_len=65536
#
# Options:
#   --seconds N   stop each harness after N seconds (default 5; 0: no time limit)
#   --runs N      stop each harness (each job) after N executions (alone: no time limit)
#   --jobs N      run N fuzzing processes per harness side by side (default 1)
#   --build DIR   build folder, a clang Sanitize tree (default build-san in the repository)
#   --merge       add the inputs that found new coverage to fuzz/corpus/NAME afterwards
#   -- ARGS       handed to every harness as they stand (libFuzzer flags)
#
# Prints per harness the executions and whether it found anything. A crash, sanitizer
# report, leak, timeout (10 s per input) or memory overrun (2 GiB) is a finding: the
# input is kept in DIR/findings/NAME, the harness output in DIR/logs/NAME-TIME-PID.log,
# and the script exits 1 (2: bad arguments or a failed build; 130: interrupted).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=""
runs=""
jobs=1
build="$root/build-san"
merge=0
names=()
extra=()
all=(config_fuzz command_fuzz value_text_fuzz)

usage() { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
for n in "$seconds" "$runs" "$jobs"; do
  if [ -n "$n" ] && ! [[ "$n" =~ ^[0-9]+$ ]]; then
    echo "fuzz.sh: $n is not a number" >&2; exit 2
  fi
done
[ "$jobs" -ge 1 ] || jobs=1
# --runs alone means "that many executions", however long they take.
if [ -z "$seconds" ]; then
  if [ -n "$runs" ]; then seconds=0; else seconds=5; fi
fi
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")
for name in "${names[@]}"; do
  if [ ! -f "fuzz/$name.cpp" ]; then
    echo "fuzz.sh: no harness $name (have: ${all[*]})" >&2; exit 2
  fi
done
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; run scripts/setup.sh first" >&2; exit 2
fi

echo "fuzz: building ${names[*]} in $build"
build_log="$build/build.log"
mkdir -p "$build"
# Runs started side by side share the build folder: one builds at a time.
exec 9>"$build/.build-lock"
flock 9
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  echo "fuzz.sh: $build was configured with another compiler; remove it or name another --build" >&2
  exit 2
fi
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang \
         -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${names[@]}"; } \
     >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "fuzz.sh: build failed (whole output in $build_log)" >&2
  exit 2
fi
flock -u 9
exec 9>&-

scratch=$(mktemp -d "${TMPDIR:-/tmp}/uaferry-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
# Stacks with function names and lines need llvm-symbolizer; Debian's llvm-14 has it
# under its own folder when no unversioned one is installed.
if ! command -v llvm-symbolizer >/dev/null 2>&1 && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

found=0
interrupted=0
for name in "${names[@]}"; do
  corpus="$scratch/$name/corpus"
  work="$scratch/$name/work"
  findings="$build/findings/$name"
  # One log per run, so runs side by side do not write into each other's.
  log="$build/logs/$name-$(date +%Y%m%d-%H%M%S)-$$.log"
  mkdir -p "$corpus" "$work" "$findings" "$(dirname "$log")"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  before=$(find "$findings" -type f | wc -l)

  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  [ "$jobs" -gt 1 ] && args+=(-jobs="$jobs" -workers="$jobs")
  args+=(${extra[@]+"${extra[@]}"})

  status=0
  # With -jobs each process writes its own fuzz-N.log into the working folder.
  (cd "$work" && "$build/fuzz/$name" "${args[@]}" "$corpus") </dev/null >"$log" 2>&1 || status=$?
  if [ "$jobs" -gt 1 ]; then cat "$work"/fuzz-*.log >>"$log" 2>/dev/null || true; fi

  execs=$(awk '/stat::number_of_executed_units:/ {sum += $2} END {print sum + 0}' "$log")
  after=$(find "$findings" -type f | wc -l)
  if [ "$status" -eq 72 ] && [ "$after" -eq "$before" ]; then
    # libFuzzer's exit status after SIGINT or SIGTERM.
    echo "fuzz: $name: $execs executions, interrupted (output in $log)"
    interrupted=1
  elif [ "$status" -ne 0 ] || [ "$after" -gt "$before" ] ||
     grep -q -E '^==[0-9]+==ERROR: |runtime error: |fuzz check failed' "$log"; then
    found=1
    echo "fuzz: $name: $execs executions, FOUND something (exit $status)"
    grep -E -m 5 'ERROR: |runtime error: |fuzz check failed|Test unit written to' "$log" | sed 's/^/    /'
    echo "    inputs in $findings, output in $log"
  else
    echo "fuzz: $name: $execs executions, nothing found"
  fi

  if [ "$merge" -eq 1 ]; then
    mkdir -p "fuzz/corpus/$name"
    if ! "$build/fuzz/$name" -merge=1 -timeout=10 -rss_limit_mb=2048 "fuzz/corpus/$name" "$corpus" \
         >>"$log" 2>&1; then
      echo "fuzz.sh: merging into fuzz/corpus/$name failed (see $log)" >&2
      found=1
    fi
    echo "fuzz: $name: corpus now $(find "fuzz/corpus/$name" -type f | wc -l) files"
  fi
done
[ "$found" -eq 0 ] || exit 1
[ "$interrupted" -eq 0 ] || exit 130
exit 0
