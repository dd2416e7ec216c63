#!/usr/bin/env bash
# Builds the fuzz tree (build-fuzz/: clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) when needed and runs fuzz targets with their seed corpus and the
# protocol dictionary of tests/fuzz/.
#
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#        scripts/fuzz.sh --all SECONDS
# TARGET is request_header, records or connection (tests/fuzz/README.md). New corpus entries go
# to build-fuzz/corpus/TARGET/ and are kept for the next run there; the repository's seeds are
# only read. A failing input is written to build-fuzz/crashes/TARGET/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(request_header records connection)

usage() {
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 --all SECONDS" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

(($# >= 2)) || usage
[[ "$2" =~ ^[0-9]+$ ]] || usage
if [[ "$1" == --all ]]; then
  (($# == 2)) || usage
  selected=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $1 "* ]] || usage
  selected=("$1")
fi
seconds="$2"
shift 2

bash scripts/setup.sh
bash scripts/setup-fuzz.sh
# The sanitizers name functions and lines in their reports through llvm-symbolizer.
export PATH="/usr/lib/llvm-16/bin:$PATH"
if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBOARD_FUZZ=ON -DBOARD_BUILD_TESTS=OFF -DBOARD_BUILD_BENCH=OFF
fi
cmake --build build-fuzz --target fuzz_targets

# Runs one target; prints its runs and rate. Returns libFuzzer's status.
run() {
  local target="$1"
  shift
  local scratch="build-fuzz/corpus/$target" crashes="build-fuzz/crashes/$target"
  local log="build-fuzz/fuzz-$target.log"
  mkdir -p "$scratch" "$crashes"
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
    -dict=tests/fuzz/board.dict -artifact_prefix="$crashes/")
  # The service in that target frees a run's last allocations on its own threads after the run
  # has ended, which would make libFuzzer look for leaks after nearly every input; leaks are
  # still looked for when the process ends.
  if [[ "$target" == connection ]]; then
    options+=(-detect_leaks=0)
  fi
  echo "== $target: $seconds s (progress: tail -f $log)"
  local status=0
  "build-fuzz/bin/fuzz_$target" "${options[@]}" "$@" "$scratch" "tests/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|ERROR|^SUMMARY|fuzz check failed|Test unit written' "$log" || true
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "== $target: ${runs:-?} runs, ${rate:-?} runs/s, status $status (log: $log)"
  return "$status"
}

passed=0
failed=0
for target in "${selected[@]}"; do
  if run "$target" "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
